// The two plain-text forms of a passport: a one-line summary and a report
// that reads like a form. Every value is taken from the passport as it is.
#pragma once

#include <string>

#include "passport/passport.h"

namespace kibrax::passport {

std::string passport_summary(const Passport& p);
// Lines joined by "\n", no line feed at the end.
std::string passport_report(const Passport& p);

}  // namespace kibrax::passport
