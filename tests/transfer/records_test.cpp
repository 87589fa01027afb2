// The JSON forms of the engine's records: keys in declared order.
#include <gtest/gtest.h>

#include "transfer/copy_tree.h"
#include "transfer/folder_scan.h"
#include "util/json.h"

namespace kibrax::transfer {
namespace {

TEST(TransferRecords, WriteTheirFieldsInDeclaredOrder) {
    // The values are given by position and all differ, so two swapped fields or keys would show in
    // the text.
    CopyProgress p{1, 2, 3, 4, "sub\\a.txt"};
    EXPECT_EQ(json::write_compact(p),
              R"({"files_done":1,"files_total":2,"bytes_done":3,"bytes_total":4,"current":"sub\\a.txt"})");

    TransferStats st;
    st.failed = {"x"};
    st.errors = {"x: hash mismatch after copy"};
    st.files = 5;
    st.bytes = 6;
    st.dirs = 7;
    st.skipped = 8;
    st.resumed = 9;
    st.links = 10;
    st.verified = 11;
    st.cancelled = true;
    EXPECT_EQ(json::write_compact(st),
              R"({"failed":["x"],"errors":["x: hash mismatch after copy"],"files":5,"bytes":6,"dirs":7,)"
              R"("skipped":8,"resumed":9,"links":10,"verified":11,"cancelled":true})");

    // The empty time at the end must be written as null; the key may not be left out.
    ScanEntry e{"Fotos", "D:\\Fotos", true, 10, 2, true, std::nullopt};
    EXPECT_EQ(json::write_compact(e),
              R"({"name":"Fotos","path":"D:\\Fotos","is_dir":true,"bytes":10,"files":2,"partial":true,"modified":null})");

    // Unlike the records above, the options are read from JSON. Of the three fields checked below,
    // verify is false and the other two are true, so a reader that gave them all one value would
    // fail.
    auto options = json::read<TransferOptions>(R"({"resume":true,"verify":false,"overwrite":true,"delete_source":false})");
    ASSERT_TRUE(options.has_value());
    EXPECT_FALSE(options->verify);
    EXPECT_TRUE(options->overwrite);
    EXPECT_TRUE(options->resume);
}

}  // namespace
}  // namespace kibrax::transfer
