#include "answer.h"

#include <gtest/gtest.h>

namespace {

TEST(RejectionLine, MapsKnownCodesAndFallsBackToTheCode) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"Code":"InvalidFunctions.Malformed"})", "指定的 Functions 不合法"},
      {R"({"Code":"InvalidFunctionName.ValueNotSupported"})", "不支持的FunctionName"},
      {R"({"Code":"InvalidArgName.ValueNotSupported"})", "不支持的ArgName"},
      {R"({"RequestId":"x","Code":"InvalidArgValue.Malformed"})", "指定的 ArgValue 不合法"},
      {R"({"Code":"Throttling.User","Message":"slow down"})", "Throttling.User"},
      {R"({"Code":""})", ""},
      {R"({"Code":400})", ""},
      {R"({"Message":"no code"})", ""},
      {R"([{"Code":"InvalidFunctions.Malformed"}])", ""},
      {"<html><body>500</body></html>", ""},
      {"", ""},
      {R"({"Code":"InvalidFunctions.Malformed")", ""},  // cut short
  };
  for (const auto& [body, line] : cases) EXPECT_EQ(rejectionLine(body), line) << body;
}

}  // namespace
