// The JSON forms of the transfer records, for the page's events and answers:
// json::write_compact / json::to_ordered_value keep the declared order (the
// event payloads), json::to_value sorts the keys (command answers).
#pragma once

#include <type_traits>

#include "net/discovery.h"
#include "net/stats.h"
#include "util/json.h"

namespace kibrax::net {

// The type_identity argument carries only the type, so the right overload is picked without a
// NetPeer at hand.
constexpr auto json_record(std::type_identity<NetPeer>) {
    using namespace kibrax::json;
    return record("NetPeer", field("name", &NetPeer::name), field("host", &NetPeer::host),
                  field("port", &NetPeer::port), field("token", &NetPeer::token),
                  field("seen_ms_ago", &NetPeer::seen_ms_ago));
}

// The quoted names are the keys the page reads, so renaming a member must leave them as they are.
// A new counter in ReceiveStats stays out of the JSON until it gets a field here.
constexpr auto json_record(std::type_identity<ReceiveStats>) {
    using namespace kibrax::json;
    return record("ReceiveStats", field("files", &ReceiveStats::files), field("bytes", &ReceiveStats::bytes),
                  field("dirs", &ReceiveStats::dirs), field("encrypted", &ReceiveStats::encrypted),
                  field("refused", &ReceiveStats::refused), field("errors", &ReceiveStats::errors),
                  field("pairing_refused", &ReceiveStats::pairing_refused));
}

// Fields follow the declaration in stats.h, with unverified last. The ordered writers keep this
// order, so moving a line here changes the event payload, while the sorted command answers stay
// the same.
constexpr auto json_record(std::type_identity<SendStats>) {
    using namespace kibrax::json;
    return record("SendStats", field("files", &SendStats::files), field("bytes", &SendStats::bytes),
                  field("dirs", &SendStats::dirs), field("skipped", &SendStats::skipped),
                  field("resumed", &SendStats::resumed), field("encrypted", &SendStats::encrypted),
                  field("mismatched", &SendStats::mismatched), field("errors", &SendStats::errors),
                  field("cancelled", &SendStats::cancelled), field("seconds", &SendStats::seconds),
                  field("unverified", &SendStats::unverified));
}

}  // namespace kibrax::net
