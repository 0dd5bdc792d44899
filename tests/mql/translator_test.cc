// The translation reads the two Expert Advisors and refuses, naming the line, whatever lies outside the
// subset it knows: a later edit of an Expert Advisor cannot slip out of the tests unnoticed.
#include "translator/translate.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace veltrano::mql {
namespace {

std::string read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(MqlTranslator, BothExpertAdvisorsTranslateAndKeepTheirLineNumbers) {
  for (const auto& [path, dialect] : {std::pair{VELTRANO_MQ5, Dialect::Mql5}, std::pair{VELTRANO_MQ4, Dialect::Mql4}}) {
    SCOPED_TRACE(path);
    const std::string source = read(path);
    ASSERT_FALSE(source.empty());
    const Translation t = translate(source, dialect, path, "Expert");
    ASSERT_TRUE(t.ok) << t.error;
    // The class body holds as many lines as the source, after its #line directive.
    const size_t body = t.code.find("#line 1");
    ASSERT_NE(body, std::string::npos);
    const auto lines = [](std::string_view s) { return std::count(s.begin(), s.end(), '\n'); };
    const size_t end = t.code.find("\n};\n#pragma GCC diagnostic pop");
    EXPECT_EQ(lines(std::string_view(t.code).substr(body, end - body)), lines(source) - (source.back() == '\n'));
  }
}

TEST(MqlTranslator, ConstructsOutsideTheSubsetAreRefusedWithTheirLine) {
  struct Case {
    std::string source;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"int OnInit()\n  {\n   switch(1) { }\n   return 0;\n  }\n", "ea.mq5:3: construction MQL non prise en charge: switch"},
      {"#include <Trade\\Trade.mqh>\nint x = 0;\n", "ea.mq5:1: directive #include non prise en charge"},
      {"#import \"user32.dll\"\n", "ea.mq5:1: directive #import non prise en charge"},
      {"#property icon \"x.ico\"\n", "ea.mq5:1: #property icon non prise en charge"},
      {"void f()\n  {\n   WebRequest(\"GET\");\n  }\n", "ea.mq5:3: fonction WebRequest inconnue de la couche MQL des tests"},
      {"void f()\n  {\n   static int calls = 0;\n  }\n", "ea.mq5:3: construction MQL non prise en charge: static"},
      {"struct Pair { int a; };\n", "ea.mq5:1: declaration ou fonction attendue a la portee globale"},
      {"void f()\n  {\n   OrderClose(1, 0.1, 1.0, 3, 0);\n  }\n", "ea.mq5:3: fonction OrderClose inconnue de la couche MQL des tests"},
      {"void f(uchar data[])\n  {\n  }\n", "ea.mq5:1: un tableau en parametre se passe par reference: TYPE &nom[]"},
      {"void f()\n  {\n   int a[2] = {1, 2};\n  }\n", "ea.mq5:3: un tableau ne prend pas de valeur initiale ici"},
      {"void f()\n  {\n   int x = A::b;\n  }\n", "ea.mq5:3: operateur :: non pris en charge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const Translation t = translate(c.source, Dialect::Mql5, "ea.mq5", "Expert");
    EXPECT_FALSE(t.ok);
    EXPECT_EQ(t.error, c.error);
  }
}

TEST(MqlTranslator, ArraysBecomeLayerArraysAndLiteralsMqlStrings) {
  const Translation t = translate("void f(const uchar &data[], string &out[])\n  {\n   uchar a[], b[64];\n"
                                  "   long n = StringLen(\"x\");\n  }\n",
                                  Dialect::Mql5, "ea.mq5", "Expert");
  ASSERT_TRUE(t.ok) << t.error;
  EXPECT_NE(t.code.find("void f ( const Array<uchar> & data , Array<string> & out )"), std::string::npos) << t.code;
  EXPECT_NE(t.code.find("Array<uchar> a ; Array<uchar> b { 64 } ;"), std::string::npos) << t.code;
  EXPECT_NE(t.code.find("mql_long n = StringLen ( \"x\"_mq ) ;"), std::string::npos) << t.code;
}

}  // namespace
}  // namespace veltrano::mql
