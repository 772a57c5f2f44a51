/*
 * Drives the argument checks and the result writer with literal JSON text and compares outcomes,
 * down to the exact error messages. Decoding is tested through a table of cases, while the two key
 * checks are called directly: one looks for keys repeated within an object, the other for keys
 * that match a named field only when case is ignored. The last test turns results into JSON and
 * shows which members are left out. The tests share no state, so they can run in any order.
 */
#include "internal/tools/args.h"

#include <gtest/gtest.h>

#include "internal/tools/tool_result.h"

namespace fenwyr::tools {
namespace {

TEST(ArgsTest, DecodesLikeTheToolsExpect) {
  // Members left out of a case keep their defaults, so a case that expects an error needs just the
  // arguments and the message.
  struct Case {
    std::string args;
    std::string want_error;  // empty: decodes
    std::string path;
    int64_t max = 0;
    bool flag = false;
  };
  // Where several keys are wrong, the first in the text is named: "Path" is reported before
  // "MAX_BYTES". A null value does not excuse a misspelled key. U+017F, the long s, equals "s"
  // once case is folded, so "max_byteſ" counts as a spelling of "max_bytes".
  const std::vector<Case> cases = {
      {"{}", "", "", 0, false},
      {"null", "", "", 0, false},
      {R"({"path":"a","max_bytes":10,"-i":true,"other":[1]})", "", "a", 10, true},
      // Keys match exactly; one that is a field only when case is ignored is refused, never
      // read as the field's default. A key like no field is ignored as before.
      {R"({"Path":"a","MAX_BYTES":10})",
       "json: the key \"Path\" is not the field \"path\" (argument keys must match their "
       "field's letter case)"},
      {R"({"path":"a","MAX_BYTES":null})",
       "json: the key \"MAX_BYTES\" is not the field \"max_bytes\" (argument keys must match "
       "their field's letter case)"},
      {R"({"-I":true})",
       "json: the key \"-I\" is not the field \"-i\" (argument keys must match their field's "
       "letter case)"},
      {"{\"max_byte\u017f\":1}",
       "json: the key \"max_byte\u017f\" is not the field \"max_bytes\" (argument keys must "
       "match their field's letter case)"},
      {R"({"path":"a","Pathx":"b","other":{"PATH":1}})", "", "a"},
      // Two keys that only letter case tells apart, at any depth, or one key twice.
      {R"({"path":"a.txt","PATH":"b.txt"})",
       "json: the key \"PATH\" repeats the key \"path\" (argument keys must differ in more "
       "than letter case)"},
      {R"({"path":"a.txt","path":"b.txt"})",
       "json: the key \"path\" repeats the key \"path\" (argument keys must differ in more "
       "than letter case)"},
      {R"({"path":"a","other":[{"k":1,"K":2}]})",
       "json: the key \"K\" repeats the key \"k\" (argument keys must differ in more than "
       "letter case)"},
      {R"({"path":null})", "", ""},
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"{", "invalid JSON"},
      {"[1]", "json: cannot unmarshal array into the arguments object"},
      {R"({"path":5})", "json: cannot unmarshal number 5 into field \"path\" of type string"},
      {R"({"max_bytes":1.5})",
       "json: cannot unmarshal number 1.5 into field \"max_bytes\" of type integer"},
      {R"({"max_bytes":"10"})",
       "json: cannot unmarshal string into field \"max_bytes\" of type integer"},
      {R"({"-i":"yes"})", "json: cannot unmarshal string into field \"-i\" of type boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string path;
    int64_t max = 0;
    bool flag = false;
    // The targets start out empty, zero and false, so a key that is absent or null must end with
    // those same values.
    auto st = DecodeArgs(c.args, {{"path", &path}, {"max_bytes", &max}, {"-i", &flag}});
    if (c.want_error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(path, c.path);
      EXPECT_EQ(max, c.max);
      EXPECT_EQ(flag, c.flag);
    } else {
      // Stops this test before error() is read from a result that holds none.
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.want_error);
    }
  }
}

TEST(ArgsTest, KeysOfOneObjectMustDifferInMoreThanCase) {
  // Repetition is judged within one object, so "x" may occur in "a", in "b" and in both array
  // elements. Strings in an array are not keys, and text that is not JSON passes here because
  // reporting it is left to decoding. É and é count as two different keys.
  for (const char* ok : {R"({"a":{"x":1},"b":{"x":2},"c":[{"x":1},{"x":2}]})", "not json", "",
                         R"(["x","X"])", R"({"É":1,"é":2})"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(CheckDistinctKeys(ok));
  }
  // The repeated pair may sit in a nested object or inside arrays within arrays, and an exact
  // repeat is refused like a change of case.
  for (const char* twice : {R"({"path":1,"PATH":2})", R"({"a":{"name":"ls","Name":"rm"}})",
                            R"({"k":1,"k":1})", R"([{"x":[{"y":1,"Y":1}]}])"}) {
    SCOPED_TRACE(twice);
    EXPECT_FALSE(CheckDistinctKeys(twice));
  }
}

// The gate's reading before any judgement: the fields a tool's schema names.
TEST(ArgsTest, AKeyThatIsAFieldOnlyInAnotherCaseIsNamed) {
  const std::vector<std::string> fields = {"path", "content"};
  EXPECT_TRUE(CheckFieldSpelling(R"({"path":"keep.txt","content":"x","other":1})", fields));
  // With no top-level object there are no keys to compare, so broken text and a plain array both
  // pass.
  EXPECT_TRUE(CheckFieldSpelling("not json", fields));
  EXPECT_TRUE(CheckFieldSpelling(R"(["CONTENT"])", fields));
  // An empty field list gives "CONTENT" nothing to be a misspelling of.
  EXPECT_TRUE(CheckFieldSpelling(R"({"CONTENT":"x"})", {}));
  auto st = CheckFieldSpelling(R"({"path":"keep.txt","CONTENT":"new text"})", fields);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "json: the key \"CONTENT\" is not the field \"content\" (argument keys must match "
            "their field's letter case)");
}

// A key in two spellings is refused in the objects this client reads; an external tool's own
// data inside its arguments is its own.
TEST(ArgsTest, TheTopLevelAloneForAnExternalToolsData) {
  for (const char* data : {R"({"env":{"PATH":"/bin","path":"x"}})", R"({"row":{"ID":1,"id":2}})",
                           R"({"rows":[{"a":1,"A":2}]})"}) {
    SCOPED_TRACE(data);
    // Without a depth argument the check goes into nested objects, so the same text fails here and
    // passes on the next line.
    EXPECT_FALSE(CheckDistinctKeys(data));
    EXPECT_TRUE(CheckDistinctKeys(data, KeyDepth::kTopLevel));
  }
  // The top level itself is still held to the stricter rule: "env" and "ENV" collide there.
  EXPECT_FALSE(CheckDistinctKeys(R"({"env":{},"ENV":{}})", KeyDepth::kTopLevel));
  // One spelling twice is read differently by different readers, at any depth.
  EXPECT_FALSE(CheckDistinctKeys(R"({"env":{"path":"/bin","path":"x"}})", KeyDepth::kTopLevel));
}

TEST(ArgsTest, ResultJSONWritesOnlyWhatIsSet) {
  EXPECT_EQ(ToJSON(Success("a<b")), R"({"ok":true,"output":"a\u003cb"})");
  // An empty output is dropped, but "ok" is written even when it is false, as the next case shows.
  EXPECT_EQ(ToJSON(Success("")), R"({"ok":true})");
  EXPECT_EQ(ToJSON(Failure(kInvalidArgument, "x")),
            R"({"ok":false,"output":"x","error_code":"INVALID_ARGUMENT"})");
  // A result can be ok and still carry an error code; the writer does not tie one to the other.
  EXPECT_EQ(
      ToJSON({.ok = true, .output = "[x]", .error_code = "SENSITIVE_FILE", .truncated = true}),
      R"({"ok":true,"output":"[x]","error_code":"SENSITIVE_FILE","truncated":true})");
}

}  // namespace
}  // namespace fenwyr::tools
