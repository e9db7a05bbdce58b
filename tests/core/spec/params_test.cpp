// Placeholder bodies, their resolution, and the full and partial walks.
#include <gtest/gtest.h>

#include <string>

#include "params_fixtures.hpp"
#include "spec/params/params.hpp"
#include "spec/undefined/observations.hpp"

namespace {

using kavora::Json;
namespace params = kavora::spec::params;
using params_fx::compact;
using params_fx::doc;
using params_fx::failure;
using params_fx::js;

// If the text does not parse, `js` has already marked the test as failed and returns a null, which
// has nothing to iterate, so the map comes back empty.
params::ParamMap param_map(const char* json_object) {
  params::ParamMap m;
  const Json values = js(json_object);
  for (auto it = values.begin(); it != values.end(); ++it) m.emplace(it.key(), it.value());
  return m;
}

TEST(ParamsBody, Readings) {
  const Json fast("FAST");
  auto p = params::placeholder_of("param", fast);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->key, "FAST");
  // A null pointer means that the body gives no default. That differs from a pointer to a JSON
  // null, checked further down, which is a default like any other.
  EXPECT_EQ(p->default_value, nullptr);
  EXPECT_FALSE(p->declared);
  const Json body = js(R"({"key":"F","default":null,"type":"integer"})");
  auto q = params::placeholder_of("slot", body);
  ASSERT_TRUE(q.ok());
  ASSERT_NE(q->default_value, nullptr);  // a null default is a default
  EXPECT_TRUE(q->default_value->is_null());
  EXPECT_EQ(*q->declared, kavora::spec::ParamType::Integer);

  // Checks run in a fixed order: the shape of the body, then `key`, then unknown keys. Once the
  // key is known the message names it, and a bad `type` is reported behind that name.
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {"3", "`param` expects a key name or a `{ key: NAME }` object"},
      {"null", "`param` expects a key name or a `{ key: NAME }` object"},
      {"{}", "`param` needs a string `key`"},
      {R"({"key":3})", "`param` needs a string `key`"},
      // the missing key is reported before an unknown key is looked at
      {R"({"default":3,"defualt":1})", "`param` needs a string `key`"},
      {R"({"key":"FAST","defualt":14})",
       "`param` `FAST` has an unknown key `defualt` — a placeholder body takes `key`, `default` and `type`"},
      {R"({"key":"FAST","type":"Integer"})",
       "`param` `FAST` has an unknown `type: Integer` — expected one of `string`, `numeric`, `bool`, `integer`, "
       "`symbol`, `frequency`, or null for the default heuristics"},
  };
  for (const auto& c : cases) {
    const Json body = js(c.body);
    EXPECT_EQ(failure(params::placeholder_of("param", body)), c.message) << c.body;
  }
}

TEST(ParamsResolve, ValuesDefaultsAndRefusals) {
  // A supplied value wins over a default, and only when both are missing does resolving fail.
  // Either one is coerced to the declared type, except null, which passes as it is; `NUL` is
  // therefore set, not missing.
  const auto given = param_map(R"({"FAST":"14","NUL":null})");
  struct Case {
    const char* body;
    const char* want;  // JSON, or nullptr for a failure
    const char* message = nullptr;
  } cases[] = {
      {R"({"key":"FAST","type":"integer"})", "14"},
      {R"("FAST")", R"("14")"},  // undeclared: the text stays a text
      {R"({"key":"SLOW","default":14})", "14"},
      {R"({"key":"SLOW","default":"14"})", R"("14")"},
      {R"({"key":"SLOW","default":"14","type":"integer"})", "14"},
      {R"({"key":"SLOW","default":null,"type":"integer"})", "null"},
      {R"({"key":"NUL","type":"integer"})", "null"},                      // a supplied null is never coerced
      {R"({"key":"SLOW","default":{"param":"X"}})", R"({"param":"X"})"},  // inserted as written
      {R"({"key":"FAST","type":"bool"})", nullptr,
       R"(parameter `FAST` is declared `bool`, but "14" is not one (write `true` or `false`))"},
      {R"({"key":"SLOW","type":"integer"})", nullptr,
       "parameter `SLOW` is not set (pass `params={'SLOW': …}` or add a `default`)"},
  };
  for (const auto& c : cases) {
    auto r = params::resolve(js(c.body), given);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().render();
      EXPECT_TRUE(kavora::json::strict_equal(*r, js(c.want))) << c.body << " gave " << compact(*r);
    } else {
      // Unlike in the coercion table, `message` must be given for each refusal here, since a
      // `std::string` cannot be compared with a null pointer.
      EXPECT_EQ(failure(r), c.message) << c.body;
    }
  }
  // the slot word in a refusal
  const Json slot_body("N");
  auto slot = params::placeholder_of("slot", slot_body);
  ASSERT_TRUE(slot.ok());
  // A bare name carries no declaration, so the type is set by hand on a copy. The refusal then
  // starts with "slot", the word given to `placeholder_of`, where `resolve` says "parameter".
  auto typed = *slot;
  typed.declared = kavora::spec::ParamType::Integer;
  EXPECT_EQ(failure(typed.apply(Json("abc"))), R"(slot `N` is declared `integer`, but "abc" is not a whole number)");
}

// `both` holds a `param` key next to another one. A tag turns into a mapping with a single entry,
// so this two-entry mapping is plain data and has to come through unchanged.
const char* const kDoc = R"(
entry: !gt { lhs: !sma { period: !param { key: FAST, type: integer } }, rhs: !param { key: LEVEL, default: 1.5 } }
exit: !param SLOW
both: { param: FAST, other: 1 }
weights: [ 1, !param { key: W, default: 2 } ]
)";

TEST(ParamsSubstitute, FullWalk) {
  // FAST turns from text into 10 by its declaration, SLOW stays text, LEVEL falls back to 1.5, and
  // the supplied 3 beats the default 2 of W.
  auto r = params::substitute(doc(kDoc), param_map(R"({"FAST":"10","SLOW":"x","W":3})"));
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_EQ(compact(*r), R"({"both":{"other":1,"param":"FAST"},"entry":{"gt":{"lhs":{"sma":{"period":10}},"rhs":1.5}},)"
                         R"("exit":"x","weights":[1,3]})");
  // an empty map: defaults or the first failure in walk order (entry before exit)
  EXPECT_EQ(failure(params::substitute(doc(kDoc), {})),
            "parameter `FAST` is not set (pass `params={'FAST': …}` or add a `default`)");
  // SLOW is missing as well, but FAST is met first and its refusal ends the walk.
  EXPECT_EQ(failure(params::substitute(doc(kDoc), param_map(R"({"FAST":"ten"})"))),
            R"(parameter `FAST` is declared `integer`, but "ten" is not a whole number)");
  EXPECT_EQ(failure(params::substitute(doc("a: [1, { b: !undefined }]"), {})),
            "`!undefined` is a check-time placeholder — `check_spec` accepts it so the rest of the document can be "
            "validated, but a value has to be supplied before the spec can run");
  // the document itself a placeholder
  EXPECT_EQ(compact(*params::substitute(doc("!param { key: K, default: [1] }"), {})), "[1]");
}

TEST(ParamsSubstitute, PartialWalk) {
  const Json d = doc(R"(
a: !param { key: FAST, type: integer }
b: !param { key: SLOW, default: 3 }
c: !param { key: BAD, bogus: 1 }
d: !undefined
)");
  // Only `a` is filled in. SLOW is not in the map, so it stays a placeholder in spite of its
  // default; BAD is in the map but its body is malformed, so it is left as written, and so is
  // `!undefined`.
  auto r = params::substitute_partial(d, param_map(R"({"FAST":"5","BAD":1})"));
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_EQ(compact(*r), R"({"a":5,"b":{"param":{"default":3,"key":"SLOW"}},"c":{"param":{"bogus":1,"key":"BAD"}},)"
                         R"("d":{"undefined":null}})");
  // Leaving things open does not extend to supplied values: one that does not fit its declaration
  // still fails the walk.
  EXPECT_EQ(failure(params::substitute_partial(d, param_map(R"({"FAST":"x"})"))),
            R"(parameter `FAST` is declared `integer`, but "x" is not a whole number)");
}

}  // namespace

namespace {

namespace undefined = kavora::spec::undefined;

TEST(ParamsSubstitute, CheckWalkMakesHoles) {
  // Observations outlive a single walk, so the record is emptied first; otherwise entries left by
  // earlier code would be counted below.
  undefined::take_observations();
  const Json d = doc(R"(
long: { enter: !undefined, size: !param { key: SIZE, default: null, type: numeric } }
weights: [ 1, !undefined ]
sym: !param { key: SYMBOL, type: symbol }
again: [ !param SYMBOL, !param { key: FAST, type: integer } ]
bare: !param LOOSE
)");
  auto r = params::substitute_for_check(d, param_map(R"({"FAST":"7"})"));
  ASSERT_TRUE(r.ok()) << r.error().render();
  // Holes from `!param` carry the key, while those from `!undefined` carry their path in the
  // document, with list positions in brackets such as `weights.[1]`. SIZE becomes its null default
  // and FAST its bound 7, so neither leaves a hole.
  EXPECT_EQ(compact(*r), R"({"again":[{"__kavora_param_hole__":"SYMBOL"},7],"bare":{"__kavora_param_hole__":"LOOSE"},)"
                         R"("long":{"enter":{"__kavora_undefined_hole__":"long.enter"},"size":null},)"
                         R"("sym":{"__kavora_param_hole__":"SYMBOL"},)"
                         R"("weights":[1,{"__kavora_undefined_hole__":"weights.[1]"}]})");
  // declarations: SYMBOL only (FAST was bound, LOOSE declares nothing, SIZE had a default)
  const auto holes = undefined::take_observations();
  ASSERT_EQ(holes.size(), 1u);
  EXPECT_EQ(holes[0].name, "SYMBOL");
  EXPECT_EQ(*holes[0].declared, kavora::spec::ParamType::Symbol);

  // At the root of the document the path is empty, and so is the name of the hole.
  EXPECT_EQ(compact(*params::substitute_for_check(doc("!undefined"), {})), R"({"__kavora_undefined_hole__":""})");
  // A default is coerced in this walk too, and a malformed body is an error here, although the
  // partial walk leaves one alone.
  EXPECT_EQ(failure(params::substitute_for_check(doc("a: !param { key: K, type: integer, default: x }"), {})),
            R"(parameter `K` is declared `integer`, but "x" is not a whole number)");
  EXPECT_EQ(failure(params::substitute_for_check(doc("a: [!param 3]"), {})),
            "`param` expects a key name or a `{ key: NAME }` object");
  undefined::take_observations();
}

}  // namespace
