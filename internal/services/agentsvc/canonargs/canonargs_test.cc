#include "internal/services/agentsvc/canonargs/canonargs.h"

#include <gtest/gtest.h>

#include <string>

namespace fenwyr::agentsvc::canonargs {
namespace {

struct CanonicalCase {
  std::string name;
  std::string in;
  std::string want;  // the canonical text, or the error when `fails`
  bool fails = false;
};

TEST(CanonicalToolArgsTest, GivesOneTextByteForByte) {
  const CanonicalCase cases[] = {
      {"empty", "", "{}"},
      {"blank", " \n\t ", "{}"},
      {"key order and white space", R"({"b": 1, "a": "x"})", R"({"a":"x","b":1})"},
      {"the same members spelled otherwise", R"( { "a" : "x" , "b" : 1 } )", R"({"a":"x","b":1})"},
      {"keys in byte order", R"({"b":1,"B":2,"é":3,"a":4,"aa":5})",
       R"({"B":2,"a":4,"aa":5,"b":1,"é":3})"},
      {"the last of a repeated key counts", R"({"a":1,"a":2})", R"({"a":2})"},
      {"integers", R"({"n":10,"m":-3,"z":0})", R"({"m":-3,"n":10,"z":0})"},
      {"number literals as written", R"({"a":1.0,"b":1.50,"c":1.5,"d":1e3,"e":10})",
       R"({"a":1.0,"b":1.50,"c":1.5,"d":1e3,"e":10})"},
      {"exponents", R"({"a":1e21,"b":1E+21,"c":2.5e-7})", R"({"a":1e21,"b":1E+21,"c":2.5e-7})"},
      {"negative zero", R"({"a":-0,"b":-0.0})", R"({"a":-0,"b":-0.0})"},
      {"integers beyond 2^53", R"({"a":9007199254740993,"b":123456789012345678901234567890})",
       R"({"a":9007199254740993,"b":123456789012345678901234567890})"},
      {"escapes decoded and written again", R"({"s":"a\u0041\/b\"c\\d\n\t\r\b\f\u0001\u001f"})",
       R"({"s":"aA/b\"c\\d\n\t\r\b\f\u0001\u001f"})"},
      {"markup characters escaped", R"({"s":"<a&b>"})", R"({"s":"\u003ca\u0026b\u003e"})"},
      {"non-ASCII text as UTF-8", R"({"s":"日本\u00e9 \ud83d\ude00"})",
       "{\"s\":\"日本é \xf0\x9f\x98\x80\"}"},
      {"line and paragraph separators escaped", "{\"s\":\"a\xe2\x80\xa8\\u2029\"}",
       R"({"s":"a\u2028\u2029"})"},
      {"lone surrogate and invalid UTF-8 become U+FFFD", "{\"s\":\"\\ud800x\xff\"}",
       "{\"s\":\"\xef\xbf\xbdx\xef\xbf\xbd\"}"},
      {"nested objects", R"({"z":{"b":[1,{"d":null,"c":true}],"a":false},"y":[]})",
       R"({"y":[],"z":{"a":false,"b":[1,{"c":true,"d":null}]}})"},
      {"backslash path", R"({"path":"src\\main.txt"})", R"({"path":"src/main.txt"})"},
      {"dot path", R"({"path":"./src/main.txt"})", R"({"path":"src/main.txt"})"},
      {"drive path with dots and trailing slash", R"({"file_path":"D:\\Work\\.\\src\\..\\lib\\"})",
       R"({"file_path":"D:/Work/lib"})"},
      {"leading parents kept", R"({"dir":"../../x","directory":"a/../../b"})",
       R"({"dir":"../../x","directory":"../b"})"},
      {"lone dot, dot slash, slash, absolute", R"({"path":"/a//b/","paths":[".","./","/"]})",
       R"({"path":"a/b","paths":[".",".",""]})"},
      {"each path of a list", R"({"paths":["a\\b","x/./y/"],"other":["a\\b","./c"]})",
       R"({"other":["a\\b","./c"],"paths":["a/b","x/y"]})"},
      {"path keys without regard to case", R"({"Target_Path":"a\\.\\b","source_path":" ./c "})",
       R"({"Target_Path":"a/b","source_path":"c"})"},
      {"an object under a path key keeps its own keys", R"({"path":{"x":"a\\b"}})",
       R"({"path":{"x":"a\\b"}})"},
      {"top-level array", R"([ "b" , "a" ])", R"(["b","a"])"},
      {"top-level string", R"( "a\\b" )", R"("a\\b")"},
      {"two values", R"({"a":1} {"b":2})", "tool args contain trailing JSON tokens", true},
      {"unclosed object", R"({"a":1)", "unexpected end of JSON input", true},
      {"text after the value", R"({"a":1} x)", "invalid character 'x' after top-level value", true},
      {"trailing comma", R"([1,])", "invalid character ']' looking for beginning of value", true},
      {"unquoted key", R"({a:1})",
       "invalid character 'a' looking for beginning of object key string", true},
      {"control character in a string", "{\"a\":\"x\ny\"}",
       "invalid character '\\x0a' in string literal", true},
      {"bad number", R"({"a":1.})", "invalid character '}' after decimal point in numeric literal",
       true},
      {"nesting too deep", std::string(5000, '[') + std::string(5000, ']'), "exceeded max depth",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CanonicalToolArgsV2(c.in);
    if (c.fails) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(SanitizeToolArgsJSONTest, RedactsSensitiveKeysAndReencodes) {
  const struct {
    std::string name, in, want;
  } cases[] = {
      {"sensitive member of any type, keys sorted",
       R"({"path":"a\\b","content":{"x":1},"env":null,"input":[1]})",
       R"({"content":"[REDACTED_ARG]","env":"[REDACTED_ARG]","input":"[REDACTED_ARG]","path":"a\\b"})"},
      {"keys lower-cased and read without the blanks around them",
       R"({"Password":"p"," password":"q","TOKEN":7})",
       R"({" password":"[REDACTED_ARG]","Password":"[REDACTED_ARG]","TOKEN":"[REDACTED_ARG]"})"},
      {"nested under other keys", R"({"a":{"new_string":"s","b":[{"stdin":"x"}]}})",
       R"({"a":{"b":[{"stdin":"[REDACTED_ARG]"}],"new_string":"[REDACTED_ARG]"}})"},
      {"numbers as doubles in their shortest form",
       R"({"z":[1,1.0,2.50,1e21,1e-7,0.000001,100000000000000000000,9007199254740993,-0]})",
       R"({"z":[1,1,2.5,1e+21,1e-7,0.000001,100000000000000000000,9007199254740992,-0]})"},
      {"markup escaped", R"({"s":"<x>&"})", R"({"s":"\u003cx\u003e\u0026"})"},
      {"not JSON goes whole to the content sanitiser", "not {json", "not {json"},
      {"blank text unchanged", "  \n", "  \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SanitizeToolArgsJSON(c.in), c.want);
  }
}

TEST(SanitizeToolArgsJSONTest, StringsAndTextThatIsNotJSONPassTheContentSanitiser) {
  const std::string key = "-----BEGIN RSA PRIVATE KEY-----\nMIIEabc\n-----END RSA PRIVATE KEY-----";
  const std::string in = nlohmann::json{{"note", key}, {"path", "id.txt"}}.dump();
  const std::string out = SanitizeToolArgsJSON(in);
  EXPECT_EQ(out.find("MIIEabc"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("path":"id.txt")"), std::string::npos) << out;
  const std::string free_text = SanitizeToolArgsJSON("not json " + key);
  EXPECT_EQ(free_text.find("MIIEabc"), std::string::npos) << free_text;
}

// Passwords nobody wrote a rule for: under a name of their own, and as the word after an option.
TEST(SanitizeToolArgsJSONTest, SecretsInArgumentsWhateverTheyLookLike) {
  const struct {
    std::string in, want;
  } cases[] = {
      {R"({"db_password":"Summer(2024)!","host":"db"})",
       R"({"db_password":"[REDACTED_ARG]","host":"db"})"},
      {R"({"headers":{"X-Api-Key":"$k3y","Accept":"*/*"}})",
       R"({"headers":{"Accept":"*/*","X-Api-Key":"[REDACTED_ARG]"}})"},
      {R"({"name":"mysql","args":["-u","root","--password","P@ss(1)!","shop"]})",
       R"({"args":["-u","root","--password","[REDACTED_ARG]","shop"],"name":"mysql"})"},
      {R"({"name":"curl","args":["-u","deploy:Summer(2024)!","https://ci.example.com"]})",
       R"({"args":["-u","[REDACTED_ARG]","https://ci.example.com"],"name":"curl"})"},
      {R"({"args":["--password-file","/run/secrets/db","--max-tokens","4096"]})",
       R"({"args":["--password-file","/run/secrets/db","--max-tokens","4096"]})"},
      {R"j({"args":["--token=$ecret(1)"]})j", R"j({"args":["--token=***REDACTED***"]})j"},
      {R"({"cache_key":"v2","max_tokens":4096})", R"({"cache_key":"v2","max_tokens":4096})"},
      // A password a program's own option carries, however far from the program's name.
      {R"({"argv":["sshpass","-p","Zq8vP2mK9x","ssh","deploy@h"]})",
       R"({"argv":["sshpass","-p","[REDACTED_ARG]","ssh","deploy@h"]})"},
      {R"({"argv":["mysql","-h","db","-uroot","-pZq8vP2mK9x","shop"]})",
       R"({"argv":["mysql","-h","db","-uroot","[REDACTED_ARG]","shop"]})"},
      {R"({"argv":["ldapsearch","-x","-w","Zq8vP2mK9x","-b","dc=ex"]})",
       R"({"argv":["ldapsearch","-x","-w","[REDACTED_ARG]","-b","dc=ex"]})"},
      {R"({"argv":["docker","run","-u","1000:1000","img"]})",
       R"({"argv":["docker","run","-u","1000:1000","img"]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeToolArgsJSON(c.in), c.want) << c.in;
}

// run_command's program in "name" and its words in "args" are one command line; a key is read
// without the blanks around it and passes the rules a value passes.
TEST(SanitizeToolArgsJSONTest, ACommandsNameAndWordsAreOneLineAndKeysPassTheRules) {
  const struct {
    std::string in, want;
  } cases[] = {
      {R"({"name":"mysql","args":["-uroot","-pZq8vP2mK9x","shop"]})",
       R"({"args":["-uroot","[REDACTED_ARG]","shop"],"name":"mysql"})"},
      {R"({"name":"sshpass","args":["-p","Zq8vP2mK9x","ssh","deploy@10.0.0.5"]})",
       R"({"args":["-p","[REDACTED_ARG]","ssh","deploy@10.0.0.5"],"name":"sshpass"})"},
      {R"({"name":"redis-cli","args":["-h","cache","-a","Zq8vP2mK9x","ping"]})",
       R"({"args":["-h","cache","-a","[REDACTED_ARG]","ping"],"name":"redis-cli"})"},
      {R"({"name":"mysql","args":"-uroot -pZq8vP2mK9x shop"})",
       R"({"args":"-uroot -p***REDACTED*** shop","name":"mysql"})"},
      // The same words after another program stay.
      {R"({"name":"grep","args":["-p","Zq8vP2mK9x","notes.txt"]})",
       R"({"args":["-p","Zq8vP2mK9x","notes.txt"],"name":"grep"})"},
      {R"({" password":"Zq8vP2mK9x","user":"ada"})",
       R"({" password":"[REDACTED_ARG]","user":"ada"})"},
      {R"({"api_key ":"Zq8vP2mK9xLL7"})", R"({"api_key ":"[REDACTED_ARG]"})"},
      {R"({"ghp_0123456789abcdefghijklmnopqrstuvwxyzAB":"x"})", R"({"***REDACTED***":"x"})"},
      {R"({"xxxxghp_0123456789abcdefghijklmnopqrstuvwxyzAB":"x","n":1})",
       R"({"n":1,"xxxx***REDACTED***":"x"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeToolArgsJSON(c.in), c.want) << c.in;
}

TEST(SanitizeToolArgsJSONTest, ValueUnderASensitiveKeyIsReplacedWhole) {
  EXPECT_EQ(SanitizeToolArgValue("patch", nlohmann::json::array({"a", "b"})), "[REDACTED_ARG]");
  EXPECT_EQ(SanitizeToolArgValue("plan", "step <1>"), "step <1>");
}

}  // namespace
}  // namespace fenwyr::agentsvc::canonargs
