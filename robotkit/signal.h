#pragma once
// The signal envelope of the robot's network interfaces: one JSON object
//   {"accid":..,"title":..,"guid":..,"timestamp":..,"data":..}
// in that member order. "accid" is always the robot's serial number; a guid
// or timestamp the caller leaves out is a new unique id or the wall clock in
// milliseconds (with fraction). Reader errors are logged and never thrown.
#include <string>

#include "platform/json/json.h"

namespace robotkit {

// The serial number, read anew on every call; empty when it cannot be read.
std::string getRobotAccid();

bool hasSigAccid(const quor::json::Object& sig);
bool hasSigAccid(const std::string& text);
bool hasSigTitle(const quor::json::Object& sig);
bool hasSigTitle(const std::string& text);
bool hasSigGuid(const quor::json::Object& sig);
bool hasSigGuid(const std::string& text);
bool hasSigTimestamp(const quor::json::Object& sig);
bool hasSigTimestamp(const std::string& text);
bool hasSigData(const quor::json::Object& sig);
bool hasSigData(const std::string& text);

// All five members present.
bool isSigValid(const quor::json::Object& sig);
// "title", "guid", "timestamp" and "data" present ("accid" is not tested).
bool isSigValid(const std::string& text);

// Typed values; a value of another kind throws quor::json::Exception "Bad cast".
double getSigNumber(const quor::json::UnknownElement& element);
bool getSigBool(const quor::json::UnknownElement& element);
std::string getSigString(const quor::json::UnknownElement& element);

// Empty text: empty object. A reader error is logged and what had been read
// so far is returned.
quor::json::Object parseSigToJson(const std::string& text);
// Empty string for an empty text, a reader error, or a missing or non-string member.
std::string parseSigAccid(const std::string& text);
std::string parseSigTitle(const std::string& text);
std::string parseSigGuid(const std::string& text);
// -1 for an empty text or a reader error; 0 for a missing or non-number
// member; otherwise the number with its fraction dropped.
long parseSigTimestamp(const std::string& text);

std::string createSigString(const std::string& title, const std::string& guid, long timestamp, const std::string& data);
std::string createSigString(const std::string& title, const std::string& guid, const std::string& data);
std::string createSigString(const std::string& title, long timestamp, const std::string& data);
std::string createSigString(const std::string& title, const std::string& data);
std::string createSigString(const std::string& title, const std::string& guid, long timestamp,
                            const quor::json::Object& data);
std::string createSigString(const std::string& title, const std::string& guid, const quor::json::Object& data);
std::string createSigString(const std::string& title, long timestamp, const quor::json::Object& data);
std::string createSigString(const std::string& title, const quor::json::Object& data);

quor::json::Object createSigJson(const std::string& title, const std::string& guid, long timestamp,
                                 const std::string& data);
quor::json::Object createSigJson(const std::string& title, const std::string& guid, const std::string& data);
quor::json::Object createSigJson(const std::string& title, long timestamp, const std::string& data);
quor::json::Object createSigJson(const std::string& title, const std::string& data);
quor::json::Object createSigJson(const std::string& title, const std::string& guid, long timestamp,
                                 const quor::json::Object& data);
quor::json::Object createSigJson(const std::string& title, const std::string& guid, const quor::json::Object& data);
quor::json::Object createSigJson(const std::string& title, long timestamp, const quor::json::Object& data);
quor::json::Object createSigJson(const std::string& title, const quor::json::Object& data);

}  // namespace robotkit
