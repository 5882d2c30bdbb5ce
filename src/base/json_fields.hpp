// A record's JSON form as one table of fields, one row per key:
//
//     constexpr auto session_fields = json::fields<StoredSession>(
//         json::field("access_token", &StoredSession::access_token, json::required_string),
//         json::field("name", &StoredSession::name, json::optional_string),
//         ...);
//
// A row names the key, the member and how the member is read (any reader of
// json_strict.hpp, or one of the record's own); it is written as itself, an
// optional none as null, unless the row says otherwise. The writer puts the
// keys in the order of the rows, so a file's layout is its table; the reader
// takes the rows in the same order and stops at the first that fails, whose
// error names its key. Adding a field to a record is adding one row.
#pragma once

#include "base/json_strict.hpp"
#include "base/result.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace quon_lumora::json {

namespace fields_detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace fields_detail

// The usual writer: the member as itself, an optional none as null.
struct WriteValue {
    template <class T>
    void operator()(Json& object, std::string_view key, const T& value) const {
        if constexpr (fields_detail::is_optional<T>::value) {
            object[std::string(key)] = nullable(value);
        } else {
            object[std::string(key)] = value;
        }
    }
};

// For a key a file of an earlier version lacks: written only when known.
struct WriteIfPresent {
    template <class T>
    void operator()(Json& object, std::string_view key, const std::optional<T>& value) const {
        if (value) object[std::string(key)] = *value;
    }
};

// One key: `read(object, key)` gives a Result of the member's value and
// `write(object, key, value)` puts the member into the object.
template <class Record, class Member, class Read, class Write>
struct Field {
    std::string_view key;
    Member Record::*member;
    Read read;
    Write write;
};

template <class Record, class Member, class Read, class Write = WriteValue>
constexpr Field<Record, Member, Read, Write> field(std::string_view key, Member Record::*member, Read read,
                                                   Write write = {}) {
    return {key, member, read, write};
}

// The rows of one record, in the order of the written keys.
template <class Record, class... Rows>
struct Fields {
    using record_type = Record;
    std::tuple<Rows...> rows;
};

template <class Record, class... Rows>
constexpr Fields<Record, Rows...> fields(Rows... rows) {
    return {std::tuple<Rows...>(rows...)};
}

// A member that is a record of its own, its keys among the outer record's
// at this row's place (no key of its own).
template <class Record, class Member, class Table>
struct Embedded {
    Member Record::*member;
    Table table;
};

template <class Record, class Member, class Table>
constexpr Embedded<Record, Member, Table> embedded(Member Record::*member, Table table) {
    return {member, table};
}

// The keys of the rows, in order (of a table without embedded records).
template <class Record, class... Rows>
constexpr std::array<std::string_view, sizeof...(Rows)> keys(const Fields<Record, Rows...>& table) {
    return std::apply([](const auto&... row) { return std::array<std::string_view, sizeof...(Rows)>{row.key...}; },
                      table.rows);
}

namespace fields_detail {

template <class Record, class Member, class Read, class Write>
void write_row(Json& object, const Record& record, const Field<Record, Member, Read, Write>& row) {
    row.write(object, row.key, record.*row.member);
}

template <class Record, class Member, class Read, class Write>
Status read_row(const Json& object, Record& record, const Field<Record, Member, Read, Write>& row) {
    QL_TRY_ASSIGN(record.*row.member, row.read(object, row.key));
    return {};
}

template <class Table>
void write_rows(Json& object, const typename Table::record_type& record, const Table& table);
template <class Table>
Status read_rows(const Json& object, typename Table::record_type& record, const Table& table);

template <class Record, class Member, class Table>
void write_row(Json& object, const Record& record, const Embedded<Record, Member, Table>& row) {
    write_rows(object, record.*row.member, row.table);
}

template <class Record, class Member, class Table>
Status read_row(const Json& object, Record& record, const Embedded<Record, Member, Table>& row) {
    return read_rows(object, record.*row.member, row.table);
}

template <class Table>
void write_rows(Json& object, const typename Table::record_type& record, const Table& table) {
    std::apply([&](const auto&... row) { (write_row(object, record, row), ...); }, table.rows);
}

template <class Table>
Status read_rows(const Json& object, typename Table::record_type& record, const Table& table) {
    Status status;
    std::apply([&](const auto&... row) { (void)((status = read_row(object, record, row)) && ...); }, table.rows);
    return status;
}

}  // namespace fields_detail

// The record as a JSON object, its keys in the order of the rows.
template <class Table>
Json to_object(const typename Table::record_type& record, const Table& table) {
    Json object = Json::object();
    fields_detail::write_rows(object, record, table);
    return object;
}

// The record read from a JSON object (which the caller has checked is one);
// keys no row names are ignored.
template <class Table>
Result<typename Table::record_type> from_object(const Json& object, const Table& table) {
    typename Table::record_type record{};
    QL_TRY(fields_detail::read_rows(object, record, table));
    return record;
}

// Reads a member that is a record of its own under its key: a JSON object
// that must be there.
template <class Table>
struct ReadObject {
    Table table;
    Result<typename Table::record_type> operator()(const Json& object, std::string_view key) const {
        auto it = object.find(key);
        if (it == object.end()) return fail(fmt::format("missing field `{}`", key));
        if (!it->is_object()) return fail(fmt::format("invalid type for `{}`: expected an object", key));
        return from_object(*it, table);
    }
};

// The same for an optional member: absent or null is none.
template <class Table>
struct ReadOptionalObject {
    Table table;
    Result<std::optional<typename Table::record_type>> operator()(const Json& object, std::string_view key) const {
        const Json* value = present(object, key);
        if (value == nullptr) return std::optional<typename Table::record_type>{};
        if (!value->is_object()) return fail(fmt::format("invalid type for `{}`: expected an object", key));
        QL_TRY_ASSIGN(auto record, from_object(*value, table));
        return std::optional<typename Table::record_type>(std::move(record));
    }
};

template <class Table>
constexpr ReadObject<Table> required_object(Table table) {
    return {table};
}
template <class Table>
constexpr ReadOptionalObject<Table> optional_object(Table table) {
    return {table};
}

// Writes a member that is a record of its own as an object under its key
// (an optional none as null).
template <class Table>
struct WriteObject {
    Table table;
    void operator()(Json& object, std::string_view key, const typename Table::record_type& value) const {
        object[std::string(key)] = to_object(value, table);
    }
    void operator()(Json& object, std::string_view key, const std::optional<typename Table::record_type>& value) const {
        object[std::string(key)] = value ? to_object(*value, table) : Json(nullptr);
    }
};

// A row of a member that is a record of its own, written as an object.
template <class Record, class Table>
constexpr auto object_field(std::string_view key, typename Table::record_type Record::*member, Table table) {
    return field(key, member, required_object(table), WriteObject<Table>{table});
}
template <class Record, class Table>
constexpr auto object_field(std::string_view key, std::optional<typename Table::record_type> Record::*member,
                            Table table) {
    return field(key, member, optional_object(table), WriteObject<Table>{table});
}

// For an answer whose every field is optional and any of another type is
// simply not reported: a reader of an optional value whose error is none.
template <class Read>
struct OrAbsent {
    Read read;
    auto operator()(const Json& object, std::string_view key) const {
        auto value = read(object, key);
        using Value = typename decltype(value)::value_type;
        return Result<Value>(value ? std::move(*value) : Value{});
    }
};

template <class Read>
constexpr OrAbsent<Read> or_absent(Read read) {
    return {read};
}

}  // namespace quon_lumora::json
