#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

// Typed, non-throwing reads of optional members of a JSON object. Each
// reader gives `fallback` when the member is absent and returns false when it
// is present with a type the reader does not accept, so callers can fail with
// the message of the rule that reads the member instead of letting the JSON
// library throw.
namespace vell {

// The member `key` when `object` is an object that has it, else null.
const nlohmann::json* findMember(const nlohmann::json& object, const char* key);

// A JSON number (integer or floating) as a signed 64-bit integer: fractions
// are truncated toward zero and values beyond the range saturate, so an
// out-of-range input can never wrap into range. Non-numbers give 0.
std::int64_t saturatedInteger(const nlohmann::json& number);

// Accepts any JSON number.
bool numberMember(const nlohmann::json& object, const char* key, double fallback, double& out);
// Accepts any JSON number, converted by saturatedInteger.
bool integerMember(const nlohmann::json& object, const char* key, std::int64_t fallback,
                   std::int64_t& out);
bool boolMember(const nlohmann::json& object, const char* key, bool fallback, bool& out);
bool stringMember(const nlohmann::json& object, const char* key, const std::string& fallback,
                  std::string& out);

// A value as compact JSON for a log line, cut to at most `limit` bytes (for a limit above 3)
// (ending in "...") so that one huge element cannot flood the log. Invalid
// UTF-8 is replaced, never thrown on.
std::string jsonExcerpt(const nlohmann::json& value, std::size_t limit = 120);

}  // namespace vell
