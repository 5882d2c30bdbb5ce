// A record's table of fields: the writer keeps the rows' order (a file's
// layout), the reader stops at the first row that fails, and the rows that
// hold a record of their own read and write it in its place.
#include "base/json_fields.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quon_lumora::json {
namespace {

struct Inner {
    std::string name;
    std::optional<bool> on;
    bool operator==(const Inner&) const = default;
};

// Each member stands for one way a row can treat its value: a required number, a record spread
// into the parent, an optional left out when empty, a record under its own key, and a record that
// may be null.
struct Outer {
    std::uint16_t z = 0;
    Inner flat;
    std::optional<std::uint64_t> later;
    Inner nested;
    std::optional<Inner> maybe;
    bool operator==(const Outer&) const = default;
};

constexpr auto inner_fields = fields<Inner>(field("name", &Inner::name, required_string),
                                            field("on", &Inner::on, optional_bool));

// The embedded row carries no key, so the name and on of flat sit beside z in the same JSON
// object. WriteIfPresent drops the key of an empty optional, while the other optional rows write
// null.
constexpr auto outer_fields = fields<Outer>(field("z", &Outer::z, required_u16), embedded(&Outer::flat, inner_fields),
                                            field("later", &Outer::later, optional_u64, WriteIfPresent{}),
                                            object_field("nested", &Outer::nested, inner_fields),
                                            object_field("maybe", &Outer::maybe, inner_fields));

TEST(JsonFields, WritesTheKeysInTheOrderOfTheRows) {
    // The empty later leaves nothing in the text, but the empty nested on and the empty maybe both
    // show up as null.
    const Outer record{7, {"a", true}, std::nullopt, {"b", std::nullopt}, std::nullopt};
    EXPECT_EQ(to_object(record, outer_fields).dump(),
              R"({"z":7,"name":"a","on":true,"nested":{"name":"b","on":null},"maybe":null})");
    auto full = record;
    full.later = 9;
    full.maybe = Inner{"c", false};
    const auto text = to_object(full, outer_fields).dump();
    EXPECT_EQ(text, R"({"z":7,"name":"a","on":true,"later":9,"nested":{"name":"b","on":null},)"
                    R"("maybe":{"name":"c","on":false}})");
    EXPECT_EQ(from_object(parse_strict(text).value(), outer_fields), full);
    EXPECT_EQ(keys(inner_fields), (std::array<std::string_view, 2>{"name", "on"}));
}

TEST(JsonFields, TheFirstRowThatFailsIsTheError) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Several texts hold more than one fault, so they fix which row wins: the first lacks z and
    // has a number for name, and z is reported because its row comes first. Null is refused for
    // nested though maybe takes it. A fault inside a nested record is named by its inner key
    // alone, so nested without its name gives `name`, with no path.
    const Case cases[] = {
        {R"({"name":1,"nested":{"name":"b"}})", "missing field `z`"},
        {R"({"z":1,"name":1,"nested":7})", "invalid type for `name`: expected a string"},
        {R"({"z":1,"name":"a","later":-1,"nested":7})",
         "invalid value for `later`: expected an unsigned 64-bit integer"},
        {R"({"z":1,"name":"a","nested":null})", "invalid type for `nested`: expected an object"},
        {R"({"z":1,"name":"a"})", "missing field `nested`"},
        {R"({"z":1,"name":"a","nested":{"on":true}})", "missing field `name`"},
        {R"({"z":1,"name":"a","nested":{"name":"b"},"maybe":[]})", "invalid type for `maybe`: expected an object"},
        {R"({"z":1,"name":"a","nested":{"name":"b"},"maybe":{"name":"c","on":0}})",
         "invalid type for `on`: expected a boolean"},
    };
    for (const auto& c : cases) {
        auto read = from_object(parse_strict(c.text).value(), outer_fields);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error(), c.error) << c.text;
    }
    // Three things are allowed here: the absent on and later, a null maybe, which reads as none,
    // and the key x, which no row claims.
    auto read = from_object(parse_strict(R"({"z":1,"name":"a","nested":{"name":"b"},"maybe":null,"x":[]})").value(),
                            outer_fields);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->maybe, std::nullopt);
}

TEST(JsonFields, OrAbsentTurnsAReaderErrorIntoNone) {
    // 70000 is above 65535 and "1" is a string, so both would be errors for the wrapped reader.
    // After wrapping they look the same as the absent d, and a caller can't tell a bad value from
    // a missing one.
    constexpr auto lenient = or_absent(optional_u16);
    const auto object = parse_strict(R"({"a":70000,"b":"1","c":8})").value();
    EXPECT_EQ(lenient(object, "a").value(), std::nullopt);
    EXPECT_EQ(lenient(object, "b").value(), std::nullopt);
    EXPECT_EQ(lenient(object, "c").value(), 8);
    EXPECT_EQ(lenient(object, "d").value(), std::nullopt);
}

}  // namespace
}  // namespace quon_lumora::json
