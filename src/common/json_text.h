// A JSON value written into a message, a log line or a path the way the documents' own language prints it.
// Two forms: the quoted form, in which a text stands between quotes (what user-facing messages show), and
// the plain form, in which a text stands as it is. Every other value reads the same in both: None, True,
// False, integers in decimal, reals in their shortest round-trip form (2.0, 1e-05; NaN, -Infinity), lists and maps
// with their items in the quoted form and in their own order ([1, 'a', None], {'k': 2.0}).
// Thread-safety: pure functions. Neither throws for any value a document can hold (a binary value is
// std::invalid_argument).
#pragma once

#include <string>

#include "common/json.h"

namespace kovtan::json_text {

// 'a b', "it's", None, True, 4, 4.0, [1, 'a'], {'k': None}.
std::string quoted_value_text(const Json& value);

// a b, it's, None, True, 4, 4.0, [1, 'a'], {'k': None}: a text as it is, anything else in its quoted form.
std::string value_text(const Json& value);

}  // namespace kovtan::json_text
