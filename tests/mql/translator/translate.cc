// The translation works on tokens and keeps each one on its source line, so a compiler message about
// the generated class names the MQL line. It understands declarations, function headers and enums at
// the places the two Expert Advisors put them, and nothing more: anything outside that subset is an
// error here rather than C++ that would mean something else than the MQL did.
#include "translator/translate.h"

#include <cctype>
#include <set>
#include <stdexcept>
#include <vector>

namespace veltrano::mql {
namespace {

enum class Kind { Ident, Number, String, Char, Punct };

struct Token {
  Kind kind;
  std::string text;
  int line;
};

struct Refusal : std::runtime_error {
  Refusal(int line, const std::string& why) : std::runtime_error(why), line(line) {}
  int line;
};

const std::set<std::string> kBuiltinTypes = {"void",  "bool",   "char",  "uchar",    "short", "ushort", "int",
                                             "uint",  "long",   "ulong", "double",   "float", "string",
                                             "datetime", "color"};
const std::set<std::string> kLayerStructs = {"MqlTick", "MqlRates", "MqlTradeRequest", "MqlTradeResult",
                                             "MqlTradeCheckResult", "MqlTradeTransaction", "MqlCalendarValue",
                                             "MqlCalendarEvent", "MqlCalendarCountry"};
// Statements and literals the subset has; casts to these enumerations are plain integer casts.
const std::set<std::string> kKeywords = {"if", "else", "for", "while", "return", "continue", "break",
                                         "const", "enum", "input", "true", "false"};
// MQL keywords and reserved words the subset leaves out: each would change what the C++ means (a static
// local would be shared by every chart, a struct would need MQL's copying rules) or is never needed.
const std::set<std::string> kRefused = {
    "switch", "case", "default", "do", "struct", "class", "union", "interface", "static", "sizeof",
    "new", "delete", "template", "typename", "operator", "this", "virtual", "public", "private",
    "protected", "extern", "sinput", "goto", "typedef", "dynamic_cast", "override", "final", "namespace",
    "using", "const_cast", "static_cast", "reinterpret_cast", "volatile", "register", "auto", "vector",
    "matrix", "complex"};
const std::set<std::string> kProperties = {"copyright", "version", "strict", "description", "link"};

// The built-in functions the layer provides, per dialect: a call of any other is refused.
const std::set<std::string> kCommonBuiltins = {
    "Print", "GetLastError", "ResetLastError", "EventKillTimer", "IntegerToString", "DoubleToString",
    "StringToInteger", "StringToDouble", "StringLen", "StringGetCharacter", "StringSubstr", "StringFind",
    "StringReplace", "StringSplit", "StringAdd", "StringFormat", "ShortToString", "StringToCharArray",
    "CharArrayToString", "ArraySize", "ArrayResize", "ArrayCopy", "MathMin", "MathMax", "MathAbs",
    "MathRound", "MathFloor", "NormalizeDouble", "MathPow", "MathIsValidNumber", "TimeGMT", "FileOpen", "FileClose", "FileSize",
    "FileReadArray", "FileWriteArray", "FileMove", "FileDelete", "FileIsExist"};
const std::set<std::string> kMql5Builtins = {
    "GlobalVariableTemp", "GlobalVariableSetOnCondition", "GlobalVariableSet", "MathSrand", "MathRand",
    "GetTickCount", "GetTickCount64", "GetMicrosecondCount", "EventSetMillisecondTimer", "SocketCreate",
    "SocketConnect", "SocketClose", "SocketIsConnected", "SocketIsReadable", "SocketRead", "SocketSend",
    "Sleep", "TimeLocal", "TimeTradeServer", "ChartID", "CryptEncode", "AccountInfoInteger",
    "AccountInfoDouble", "AccountInfoString", "TerminalInfoInteger", "TerminalInfoString", "MQLInfoInteger",
    "SymbolsTotal", "SymbolName", "SymbolSelect", "SymbolInfoInteger", "SymbolInfoDouble", "SymbolInfoString",
    "SymbolInfoTick",
    "PositionsTotal", "PositionGetTicket", "PositionSelectByTicket", "PositionGetInteger",
    "PositionGetDouble", "PositionGetString", "ArraySetAsSeries", "CopyRates", "HistorySelect",
    "HistoryDealsTotal", "HistoryDealGetTicket", "HistoryDealGetInteger", "HistoryDealGetDouble",
    "HistoryDealGetString", "HistoryDealSelect", "ZeroMemory", "OrderCheck", "OrderSend", "Symbol",
    "SymbolInfoSessionTrade", "CalendarValueHistory", "CalendarEventById", "CalendarCountryById", "OrdersTotal",
    "OrderGetTicket", "OrderSelect", "OrderGetInteger", "OrderGetDouble", "OrderGetString", "HistoryOrdersTotal",
    "HistoryOrderGetTicket", "HistoryOrderGetInteger", "HistoryOrderGetDouble", "HistoryOrderGetString"};
const std::set<std::string> kMql4Builtins = {
    "EventSetTimer", "IsTradeAllowed", "RefreshRates", "AccountNumber", "AccountServer", "AccountBalance",
    "AccountEquity", "AccountFreeMargin", "OrdersTotal", "OrderSelect", "OrderType", "OrderSymbol",
    "OrderTicket", "OrderLots", "OrderOpenPrice", "OrderStopLoss", "OrderTakeProfit", "OrderProfit",
    "OrderCloseTime", "OrderClose", "MarketInfo", "Symbol", "Period", "iBars", "iClose", "StringTrimRight"};

std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  int line = 1;
  bool line_start = true;
  size_t i = 0;
  static const char* kPuncts[] = {"==", "!=", "<=", ">=", "&&", "||", "++", "--", "+=", "-=", "*=", "/=",
                                  "%=", "|=", "&=", "^=", "<<", ">>", "::", "->"};
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\n') {
      ++line;
      ++i;
      line_start = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      const size_t end = s.find("*/", i + 2);
      if (end == std::string_view::npos) throw Refusal(line, "commentaire /* sans fin");
      for (size_t k = i; k < end; ++k) line += s[k] == '\n';
      i = end + 2;
      continue;
    }
    if (c == '#') {
      if (!line_start) throw Refusal(line, "# hors d'un debut de ligne");
      size_t end = s.find('\n', i);
      if (end == std::string_view::npos) end = s.size();
      std::string directive(s.substr(i, end - i));
      size_t a = 1;
      while (a < directive.size() && std::isalpha(static_cast<unsigned char>(directive[a]))) ++a;
      const std::string word = directive.substr(1, a - 1);
      if (word != "property") throw Refusal(line, "directive #" + word + " non prise en charge");
      while (a < directive.size() && directive[a] == ' ') ++a;
      size_t b = a;
      while (b < directive.size() && (std::isalnum(static_cast<unsigned char>(directive[b])) || directive[b] == '_')) ++b;
      if (!kProperties.count(directive.substr(a, b - a))) {
        throw Refusal(line, "#property " + directive.substr(a, b - a) + " non prise en charge");
      }
      i = end;
      continue;
    }
    line_start = false;
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      out.push_back({Kind::Ident, std::string(s.substr(i, j - i)), line});
      i = j;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || (c == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
      out.push_back({Kind::Number, std::string(s.substr(i, j - i)), line});
      i = j;
      continue;
    }
    if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < s.size() && s[j] != c) {
        if (s[j] == '\n') throw Refusal(line, "texte sans guillemet fermant");
        j += s[j] == '\\' ? 2 : 1;
      }
      if (j >= s.size()) throw Refusal(line, "texte sans guillemet fermant");
      out.push_back({c == '"' ? Kind::String : Kind::Char, std::string(s.substr(i, j + 1 - i)), line});
      i = j + 1;
      continue;
    }
    std::string punct(1, c);
    for (const char* p : kPuncts) {
      if (s.substr(i, 2) == p) punct = p;
    }
    if (punct == "::" || punct == "->") throw Refusal(line, "operateur " + punct + " non pris en charge");
    if (std::string("{}()[];,.=+-*/%<>!&|^~?:").find(punct[0]) == std::string::npos) {
      throw Refusal(line, std::string("caractere non pris en charge: ") + c);
    }
    out.push_back({Kind::Punct, punct, line});
    i += punct.size();
  }
  return out;
}

class Translator {
 public:
  Translator(std::vector<Token> tokens, Dialect dialect) : t_(std::move(tokens)), dialect_(dialect) {}

  std::string run() {
    collect();
    size_t i = 0;
    while (i < t_.size()) i = top_level(i);
    return out_;
  }

 private:
  bool is(size_t i, const char* text) const { return i < t_.size() && t_[i].text == text; }
  bool is_type(size_t i) const {
    return i < t_.size() && t_[i].kind == Kind::Ident &&
           (kBuiltinTypes.count(t_[i].text) || kLayerStructs.count(t_[i].text) || enums_.count(t_[i].text));
  }
  bool is_ident(size_t i) const { return i < t_.size() && t_[i].kind == Kind::Ident; }
  [[noreturn]] void refuse(size_t i, const std::string& why) const {
    throw Refusal(i < t_.size() ? t_[i].line : (t_.empty() ? 1 : t_.back().line), why);
  }

  // Function and enumeration names first: a function may be called above its definition.
  void collect() {
    int depth = 0;
    for (size_t i = 0; i < t_.size(); ++i) {
      if (t_[i].text == "{") ++depth;
      if (t_[i].text == "}") --depth;
      if (depth == 0 && is(i, "enum") && is_ident(i + 1)) enums_.insert(t_[i + 1].text);
      if (depth == 0 && is_ident(i) && is_ident(i + 1) && is(i + 2, "(")) functions_.insert(t_[i + 1].text);
    }
  }

  void put(const std::string& text, int line) {
    while (line_ < line) {
      out_ += '\n';
      ++line_;
    }
    if (!out_.empty() && out_.back() != '\n') out_ += ' ';
    out_ += text;
  }

  // One token as C++, with the checks that apply to it wherever it stands.
  void emit(size_t i) {
    const Token& tok = t_[i];
    if (tok.kind == Kind::String) {
      put(tok.text + "_mq", tok.line);
      return;
    }
    if (tok.kind == Kind::Ident) {
      if (kRefused.count(tok.text)) refuse(i, "construction MQL non prise en charge: " + tok.text);
      if (tok.text == "input") refuse(i, "input hors de la portee globale");
      if (is(i + 1, "(") && !kKeywords.count(tok.text)) {
        if (is_type(i)) refuse(i, "conversion de la forme " + tok.text + "(...) non prise en charge");
        const auto& extra = dialect_ == Dialect::Mql5 ? kMql5Builtins : kMql4Builtins;
        if (!functions_.count(tok.text) && !kCommonBuiltins.count(tok.text) && !extra.count(tok.text)) {
          refuse(i, "fonction " + tok.text + " inconnue de la couche MQL des tests");
        }
      }
      put(tok.text == "long" ? "mql_long" : tok.text, tok.line);
      return;
    }
    put(tok.text, tok.line);
  }

  // The index after the balanced group that opens at `i` ("(", "[" or "{").
  size_t close_of(size_t i) const {
    int depth = 0;
    for (size_t k = i; k < t_.size(); ++k) {
      const std::string& x = t_[k].text;
      if (t_[k].kind != Kind::Punct) continue;
      if (x == "(" || x == "[" || x == "{") ++depth;
      if (x == ")" || x == "]" || x == "}") {
        if (--depth == 0) return k + 1;
      }
    }
    refuse(i, "parenthese ou accolade sans fin");
  }

  size_t top_level(size_t i) {
    if (is(i, ";")) {
      emit(i);
      return i + 1;
    }
    if (is(i, "enum")) {
      size_t end = close_of(i + 2);
      if (!is(i + 2, "{") || !is(end, ";")) refuse(i, "enum attendu sous la forme enum NOM { ... };");
      for (size_t k = i; k <= end; ++k) emit(k);
      return end + 1;
    }
    size_t start = i;
    bool input = false;
    if (is(i, "input")) {
      input = true;
      ++i;
    }
    if (is(i, "const")) ++i;
    if (!is_type(i) || !is_ident(i + 1)) refuse(i, "declaration ou fonction attendue a la portee globale");
    if (is(i + 2, "(")) {
      if (input || start != i) refuse(start, "fonction precedee de input ou const");
      return function(i);
    }
    return declaration(start, input);
  }

  // TYPE NAME ( parameters ) { body }
  size_t function(size_t i) {
    emit(i);
    emit(i + 1);
    size_t open = i + 2;
    size_t close = close_of(open) - 1;
    emit(open);
    size_t k = open + 1;
    while (k < close) {
      size_t end = k;
      int depth = 0;
      while (end < close && !(depth == 0 && is(end, ","))) {
        if (is(end, "(") || is(end, "[")) ++depth;
        if (is(end, ")") || is(end, "]")) --depth;
        ++end;
      }
      parameter(k, end);
      if (end < close) emit(end);
      k = end + 1;
    }
    emit(close);
    if (!is(close + 1, "{")) refuse(close + 1, "corps de fonction attendu");
    return block(close + 1);
  }

  // [const] TYPE [&] NAME [[]]: an array parameter becomes a reference to an mql::Array.
  void parameter(size_t k, size_t end) {
    size_t type = is(k, "const") ? k + 1 : k;
    if (!is_type(type)) refuse(k, "parametre sans type connu");
    const bool array = end >= 2 && is(end - 2, "[") && is(end - 1, "]");
    if (!array) {
      for (size_t x = k; x < end; ++x) emit(x);
      return;
    }
    if (!is(type + 1, "&") || !is_ident(type + 2) || type + 3 != end - 2) {
      refuse(k, "un tableau en parametre se passe par reference: TYPE &nom[]");
    }
    if (type != k) emit(k);
    put("Array<" + cxx_type(type) + ">", t_[type].line);
    emit(type + 1);
    emit(type + 2);
  }

  std::string cxx_type(size_t i) const { return t_[i].text == "long" ? "mql_long" : t_[i].text; }

  // A block: statements, each declaration rewritten where it starts a statement.
  size_t block(size_t open) {
    const size_t end = close_of(open);
    bool statement_start = true;
    for (size_t k = open; k < end;) {
      if (statement_start && (is_type(k) || (is(k, "const") && is_type(k + 1))) &&
          is_ident(is(k, "const") ? k + 2 : k + 1)) {
        k = declaration(k, false);
        statement_start = true;
        continue;
      }
      if (is(k, "enum")) refuse(k, "enum hors de la portee globale");
      emit(k);
      statement_start = is(k, ";") || is(k, "{") || is(k, "}");
      ++k;
    }
    return end;
  }

  // [input] [const] TYPE declarator, ... ; where a declarator is NAME, NAME[], NAME[N] or NAME = value.
  // Without an array it goes through as it is; with one, each declarator becomes a declaration of its own.
  size_t declaration(size_t start, bool input) {
    size_t k = start + (input ? 1 : 0);
    const bool constant = is(k, "const");
    if (constant) ++k;
    const size_t type = k;
    ++k;
    struct Declarator {
      size_t name, bracket = 0, end;
    };
    std::vector<Declarator> parts;
    bool any_array = false;
    while (true) {
      if (!is_ident(k)) refuse(k, "nom attendu dans la declaration");
      Declarator d{k, 0, 0};
      size_t x = k + 1;
      if (is(x, "[")) {
        d.bracket = x;
        any_array = true;
        x = close_of(x);
      }
      int depth = 0;
      while (x < t_.size() && !(depth == 0 && (is(x, ",") || is(x, ";")))) {
        if (is(x, "(") || is(x, "[") || is(x, "{")) ++depth;
        if (is(x, ")") || is(x, "]") || is(x, "}")) --depth;
        ++x;
      }
      if (x >= t_.size()) refuse(k, "declaration sans ;");
      d.end = x;
      parts.push_back(d);
      k = x + 1;
      if (is(x, ";")) break;
    }
    if (!any_array) {
      for (size_t x = start + (input ? 1 : 0); x < k; ++x) emit(x);
      return k;
    }
    for (const Declarator& d : parts) {
      if (constant) put("const", t_[type].line);
      if (!d.bracket) {
        emit(type);
        for (size_t x = d.name; x < d.end; ++x) emit(x);
      } else {
        if (close_of(d.bracket) != d.end) refuse(d.name, "un tableau ne prend pas de valeur initiale ici");
        put("Array<" + cxx_type(type) + ">", t_[type].line);
        emit(d.name);
        if (close_of(d.bracket) - d.bracket > 2) {
          put("{", t_[d.name].line);
          for (size_t x = d.bracket + 1; x + 1 < d.end; ++x) emit(x);
          put("}", t_[d.name].line);
        }
      }
      put(";", t_[d.end].line);
    }
    return k;
  }

  std::vector<Token> t_;
  Dialect dialect_;
  std::set<std::string> functions_;
  std::set<std::string> enums_;
  std::string out_;
  int line_ = 1;
};

}  // namespace

Translation translate(std::string_view source, Dialect dialect, const std::string& file_name,
                      const std::string& class_name) {
  Translation result;
  try {
    std::string body = Translator(tokenize(source), dialect).run();
    const char* ns = dialect == Dialect::Mql5 ? "mql5" : "mql4";
    result.code = "// Made from " + file_name +
                  " by veltrano-mql-translate at build time: edit the Expert Advisor, not this file.\n"
                  "#pragma once\n#include \"runtime/" + ns + ".h\"\n\nnamespace veltrano::mql::" + ns +
                  " {\n\n#pragma GCC diagnostic push\n"
                  "#pragma GCC diagnostic ignored \"-Wunused-parameter\"\n"
                  "#pragma GCC diagnostic ignored \"-Wsign-compare\"\n"
                  "#pragma GCC diagnostic ignored \"-Wunused-variable\"\n"
                  "#pragma GCC diagnostic ignored \"-Wunused-but-set-variable\"\n"
                  "class " + class_name + " : public Program {\n public:\n  explicit " + class_name +
                  "(Terminal& terminal) : Program(terminal) {}\n\n#line 1 \"" + file_name + "\"\n" + body +
                  "\n};\n#pragma GCC diagnostic pop\n\n}  // namespace veltrano::mql::" + ns + "\n";
    result.ok = true;
  } catch (const Refusal& refusal) {
    result.error = file_name + ":" + std::to_string(refusal.line) + ": " + refusal.what();
  }
  return result;
}

}  // namespace veltrano::mql
