/*
 * Tests the binder from hashing names to calling methods through JSON. Small service classes are
 * registered in a ServiceDef, bound to a fresh Binder and called with JSON arrays; results are
 * compared as JSON text and refusals by their message. Besides normal calls, the cases cover
 * argument conversion, number ranges, cancellation, unknown methods, refused bindings and the
 * order of the table. The service object is declared before its binder, because the bound methods
 * hold a plain pointer to it.
 */
#include "internal/platform/shell/binder.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace fenwyr::shell {
namespace {

using base::Context;
using base::Result;
using base::Status;

// The ids are written out as literals, so a changed hash shows here; the other tests compute their
// ids with MethodID and would follow the change.
TEST(MethodIDTest, IsFnv1a32) {
  // Published FNV-1a test vectors, and full names computed independently.
  const std::pair<const char*, uint32_t> cases[] = {
      {"", 0x811c9dc5u},
      {"a", 0xe40c292cu},
      {"foobar", 0xbf9cf968u},
      {"fenwyr/internal/services/agentsvc.Service.StartLiveSession", 4170777730u},
      {"fenwyr/internal/services/authsvc.service.CheckConnection", 3162413881u},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(MethodID(name), id) << name;
}

struct Point {
  int x = 0;
  int y = 0;
};
// Writes y before x on purpose: the expected text {"y":2,"x":4} then shows that key order survives
// the conversion.
void to_json(Json& j, const Point& p) { j = Json{{"y", p.y}, {"x", p.x}}; }
// at() throws on a missing key, and MakeMethod turns that exception into an argument error.
void from_json(const Json& j, Point& p) {
  j.at("x").get_to(p.x);
  j.at("y").get_to(p.y);
}

// Only knows nlohmann::json, as the library's macros generate.
struct Legacy {
  std::string a;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Legacy, a)

class Demo {
 public:
  std::string Greet(const std::string& name) { return "Hello " + name; }
  // A const method that takes only the context: it goes through the const overloads of Method and
  // counts as having no JSON arguments. The pair comes back as an array.
  std::pair<bool, std::string> CheckConnection(const Context&) const { return {false, "offline"}; }
  // Reports the state of the context it receives, which lets a test see whether the caller's own
  // context arrived.
  Result<Point> Move(const Context& ctx, Point p, int dx) {
    if (ctx.Done()) return base::Fail("canceled");
    return Point{p.x + dx, p.y};
  }
  Status Fail(const std::string& why) { return base::Fail("demo: " + why); }
  Result<int> FailResult() { return base::Fail(base::Error::New("demo: no value")); }
  void Nothing() {}
  Legacy Echo(Legacy l) { return l; }
};

// Binds a method of each return kind: plain value, pair, Result, Status and void. `demo` must
// outlive the calls made through `b`.
void BindDemo(Binder& b, Demo* demo) {
  ServiceDef def("fenwyr/internal/services/demo", "Service");
  def.Method("Greet", demo, &Demo::Greet)
      .Method("CheckConnection", demo, &Demo::CheckConnection)
      .Method("Move", demo, &Demo::Move)
      .Method("Fail", demo, &Demo::Fail)
      .Method("FailResult", demo, &Demo::FailResult)
      .Method("Nothing", demo, &Demo::Nothing)
      .Method("Echo", demo, &Demo::Echo);
  EXPECT_TRUE(b.Bind(std::move(def)));
}

// Ends in a dot, so adding a method name gives the full name.
const std::string kDemo = "fenwyr/internal/services/demo.Service.";

// Every case runs through both lookups and must give the same outcome, refusals included.
TEST(BinderTest, CallsByIdAndName) {
  Demo demo;
  Binder b;
  BindDemo(b, &demo);
  Context ctx;
  struct Case {
    std::string method;
    Json args;
    std::string result;  // JSON text, or the error text after "!"
  };
  // The last two rows fail before any conversion: one on the argument count, the other because the
  // arguments are an object and not an array.
  const Case cases[] = {
      {"Greet", Json::array({"Ann"}), R"("Hello Ann")"},
      {"CheckConnection", Json::array(), R"([false,"offline"])"},
      {"Move", Json::parse(R"([{"x":1,"y":2},3])"), R"({"y":2,"x":4})"},
      {"Nothing", Json::array(), "null"},
      {"Echo", Json::parse(R"([{"a":"z"}])"), R"({"a":"z"})"},
      {"Fail", Json::array({"broken"}), "!demo: broken"},
      {"FailResult", Json::array(), "!demo: no value"},
      {"Greet", Json::array(), "!method '" + kDemo + "Greet' takes 1 arguments, received 0"},
      {"Greet", Json::object(), "!method '" + kDemo + "Greet': arguments must be a JSON array"},
  };
  for (const auto& c : cases) {
    const std::string name = kDemo + c.method;
    for (bool by_id : {true, false}) {
      auto r = by_id ? b.CallByID(ctx, MethodID(name), c.args) : b.CallByName(ctx, name, c.args);
      if (c.result.starts_with("!")) {
        ASSERT_FALSE(r) << name;
        // substr(1) drops the "!" marker before the texts are compared.
        EXPECT_EQ(r.error().message(), c.result.substr(1));
      } else {
        ASSERT_TRUE(r) << name << ": " << r.error().message();
        EXPECT_EQ(base::WriteJSON(*r), c.result);
      }
    }
  }
}

// The position in the message counts JSON arguments only. Move takes a context, a Point and an
// int, so the converter's index is 3 when "three" fails, and taking off the context gives argument
// 2.
TEST(BinderTest, WrongArgumentTypeRejects) {
  Demo demo;
  Binder b;
  BindDemo(b, &demo);
  auto r = b.CallByName(Context(), kDemo + "Move", Json::parse(R"([{"x":1,"y":2},"three"])"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("method '" + kDemo + "Move': argument 2: "))
      << r.error().message();
}

// Apart from Sum, the methods return their argument, so the result shows the value exactly as it
// was converted.
class Numbers {
 public:
  int Int(int v) { return v; }
  uint32_t Unsigned(uint32_t v) { return v; }
  int64_t Wide(int64_t v) { return v; }
  uint8_t Byte(uint8_t v) { return v; }
  double Real(double v) { return v; }
  float Single(float v) { return v; }
  // Returns the number of elements; what matters here is that the range check reaches inside a
  // vector.
  size_t Sum(const std::vector<int>& v) { return v.size(); }
};

// Tries values at and just past the limits of each integer type, where a silent narrowing would
// give a wrong number instead of an error.
TEST(BinderTest, NumberThatDoesNotFitIsATypeError) {
  Numbers n;
  Binder b;
  ServiceDef def("fenwyr/internal/services/numbers", "Service");
  def.Method("Int", &n, &Numbers::Int)
      .Method("Unsigned", &n, &Numbers::Unsigned)
      .Method("Wide", &n, &Numbers::Wide)
      .Method("Byte", &n, &Numbers::Byte)
      .Method("Real", &n, &Numbers::Real)
      .Method("Single", &n, &Numbers::Single)
      .Method("Sum", &n, &Numbers::Sum);
  ASSERT_TRUE(b.Bind(std::move(def)));
  struct Case {
    const char* method;
    const char* arg;     // JSON
    const char* result;  // JSON, or null when the call must be refused
    const char* shown = nullptr;  // the number the refusal names, when not the argument itself
  };
  // "1e3" parses as a floating-point number but is whole and in range, so an int takes it as 1000,
  // while 1.5 is refused for its fraction. 9223372036854775808 parses as unsigned and is one above
  // the int64_t maximum. A double parameter has no range limit, but a float refuses 1e300.
  const Case cases[] = {
      {"Int", "2147483647", "2147483647"},
      {"Int", "-2147483648", "-2147483648"},
      {"Int", "2147483648", nullptr},
      {"Int", "4294967297", nullptr},
      {"Int", "-2147483649", nullptr},
      {"Int", "1.5", nullptr},
      {"Int", "1e3", "1000"},
      {"Int", "1e300", nullptr},
      {"Unsigned", "4294967295", "4294967295"},
      {"Unsigned", "-1", nullptr},
      {"Unsigned", "4294967296", nullptr},
      {"Wide", "9223372036854775807", "9223372036854775807"},
      {"Wide", "9223372036854775808", nullptr},
      {"Wide", "9.3e18", nullptr},
      {"Byte", "255", "255"},
      {"Byte", "256", nullptr},
      {"Real", "1e300", "1e+300"},
      {"Single", "1e300", nullptr},
      {"Single", "0.5", "0.5"},
      {"Sum", "[1,2,3]", "3"},
      {"Sum", "[1,4294967296]", nullptr, "4294967296"},
  };
  for (const auto& c : cases) {
    const std::string name = std::string("fenwyr/internal/services/numbers.Service.") + c.method;
    // The argument is wrapped in an array of its own, so "[1,2,3]" arrives as one vector argument
    // and not as three.
    auto r = b.CallByName(Context(), name, Json::array({Json::parse(c.arg)}));
    if (c.result == nullptr) {
      ASSERT_FALSE(r) << c.method << " " << c.arg << " gave " << base::WriteJSON(*r);
      // The number is parsed and dumped again because the message holds the library's spelling:
      // 1e300 is shown as 1e+300. For a vector, the refused element is named and not the whole
      // array.
      EXPECT_EQ(r.error().message(),
                "method '" + name + "': argument 1: [json.exception.type_error.302] number " +
                    (c.shown ? c.shown : Json::parse(c.arg).dump()) +
                    " does not fit the parameter's type")
          << c.method << " " << c.arg;
    } else {
      ASSERT_TRUE(r) << c.method << " " << c.arg << ": " << r.error().message();
      EXPECT_EQ(base::WriteJSON(*r), c.result) << c.method << " " << c.arg;
    }
  }
}

// The context is cancelled before the call. Move would succeed with these arguments, so the
// "canceled" error can come only from the context passed in.
TEST(BinderTest, ContextIsTheCallers) {
  Demo demo;
  Binder b;
  BindDemo(b, &demo);
  auto [ctx, cancel] = Context::WithCancel(Context());
  cancel();
  auto r = b.CallByName(ctx, kDemo + "Move", Json::parse(R"([{"x":1,"y":2},3])"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "canceled");
}

TEST(BinderTest, UnknownMethods) {
  Demo demo;
  Binder b;
  BindDemo(b, &demo);
  auto by_id = b.CallByID(Context(), 12345, Json::array());
  ASSERT_FALSE(by_id);
  EXPECT_EQ(by_id.error().message(), "unknown bound method id 12345");
  // Names must match in full: without the package path, "demo.Service.Greet" finds nothing
  // although the service is bound.
  auto by_name = b.CallByName(Context(), "demo.Service.Greet", Json::array({"x"}));
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error().message(), "unknown bound method name 'demo.Service.Greet'");
}

TEST(BinderTest, RefusesIdCollision) {
  // Each pair shares an FNV-1a hash (found by search).
  const std::string alpha = "fenwyr/internal/services/alpha.Service.M1934899";
  const std::string beta = "fenwyr/internal/services/beta.Service.M2028694";
  const std::string one = "fenwyr/internal/platform/shell.Collide.M179599";
  const std::string two = "fenwyr/internal/platform/shell.Collide.M362382";
  // Without equal hashes the cases below would test no collision, so the test stops here if a pair
  // differs.
  ASSERT_EQ(MethodID(alpha), MethodID(beta));
  ASSERT_EQ(MethodID(one), MethodID(two));
  // Repeats the binder's wording, since the function that builds it is local to binder.cc. The
  // method being added comes first, then the one that holds the id.
  auto text = [](const std::string& method, const std::string& other) {
    return "oh wow, we're sorry about this! Amazingly, a hash collision was detected for method '" +
           method + "' (it generates the same hash as '" + other +
           "'). To use this method, please rename it. Sorry :(";
  };
  auto noop = [] {};

  // Against a method of a service bound earlier: the later service is refused as a whole.
  Binder b;
  ServiceDef first("fenwyr/internal/services/alpha", "Service");
  first.Func("M1934899", noop);
  ASSERT_TRUE(b.Bind(std::move(first)));
  ServiceDef second("fenwyr/internal/services/beta", "Service");
  // "Fine" is registered ahead of the colliding method, so a Bind that inserted while still
  // checking would leave it behind. The table size and the failed call below rule that out.
  second.Func("Fine", noop).Func("M2028694", noop);
  auto st = b.Bind(std::move(second));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), text(beta, alpha));
  EXPECT_EQ(b.Methods().size(), 1u);
  EXPECT_FALSE(
      b.CallByName(Context(), "fenwyr/internal/services/beta.Service.Fine", Json::array()));

  // Within one service.
  ServiceDef both("fenwyr/internal/platform/shell", "Collide");
  both.Func("M179599", noop).Func("M362382", noop);
  // The same binder serves again: this type is new to it, and the two methods clash only with each
  // other. They are checked in registration order, so the second one is reported against the
  // first.
  st = b.Bind(std::move(both));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), text(two, one));
}

// The new definition reuses Greet, whose id is already taken. The type is checked before the ids,
// so the error names the service and not a collision.
TEST(BinderTest, RefusesSecondServiceOfSameType) {
  Demo demo;
  Binder b;
  BindDemo(b, &demo);
  ServiceDef again("fenwyr/internal/services/demo", "Service");
  again.Method("Greet", &demo, &Demo::Greet);
  auto st = b.Bind(std::move(again));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "shell: bind fenwyr/internal/services/demo.Service: a service of this type is already "
            "bound");
}

TEST(BinderTest, TableIsSortedByName) {
  Demo demo;
  Binder b;
  BindDemo(b, &demo);
  auto table = Json::parse(b.TableJSON());
  // This order differs from the registration order in BindDemo, so it can come only from sorting.
  // "Fail" sorts before "FailResult" as its prefix, and Move counts 2 because its context is left
  // out.
  const std::pair<const char*, int> want[] = {{"CheckConnection", 0}, {"Echo", 1},  {"Fail", 1},
                                              {"FailResult", 0},      {"Greet", 1}, {"Move", 2},
                                              {"Nothing", 0}};
  // Checked first so that the loop cannot index past the end of `want`.
  ASSERT_EQ(table.size(), std::size(want));
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i]["name"], kDemo + want[i].first);
    EXPECT_EQ(table[i]["id"], MethodID(kDemo + want[i].first));
    EXPECT_EQ(table[i]["args"], want[i].second);
  }
}

}  // namespace
}  // namespace fenwyr::shell
