// A JSON text parsed for a test's checks: a text that does not parse fails the test where it was
// read, with the text and the parser's errors.
#pragma once

#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

namespace qvtest {

inline Json::Value ParseJson(const std::string& text) {
    Json::Value doc;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(builder, in, &doc, &errors)) << errors << " in " << text;
    return doc;
}

}  // namespace qvtest
