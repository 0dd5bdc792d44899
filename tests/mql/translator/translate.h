#pragma once
// The mechanical translation of an Expert Advisor's MQL source into one C++ class, so that the very file a
// user compiles in MetaEditor runs in the tests against the MQL layer of tests/mql/runtime.
//
// It reads exactly the subset of MQL that mql5/VeltranoLink.mq5 and mql4/VeltranoBridge.mq4 use and
// refuses anything else with the line's number: a construct it does not know (switch, struct, class,
// static, #include, #import, ...), or a call of a built-in function the layer does not provide. Names
// that are not calls go through unchanged; the C++ compiler then names the MQL line of an unknown one,
// thanks to the #line directives of the output. What the translation changes, token by token:
// - the whole file becomes the body of a class deriving from the dialect's Program (globals become
//   members, functions member functions, inputs public members the tests set before OnInit);
// - string literals become MQL strings ("..."_mq), and the type `long` is spelt mql_long;
// - arrays (`T a[]`, `T a[N]`, parameters `T &a[]`) become mql::Array<T>;
// - #property lines and comments become empty lines, so every line keeps its number.
#include <string>
#include <string_view>

namespace veltrano::mql {

enum class Dialect { Mql5, Mql4 };

struct Translation {
  bool ok = false;
  std::string code;   // the C++ header when ok
  std::string error;  // "FILE:LINE: why" (French) otherwise
};

// `file_name` names the source in messages and #line directives; `class_name` is the C++ class made.
Translation translate(std::string_view source, Dialect dialect, const std::string& file_name,
                      const std::string& class_name);

}  // namespace veltrano::mql
