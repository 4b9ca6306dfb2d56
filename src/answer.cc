#include "answer.h"

#include <nlohmann/json.hpp>

#include "params/code.h"

std::string answerCode(std::string_view body) {
  auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return "";
  auto code = json.find("Code");
  if (code == json.end() || !code->is_string()) return "";
  return code->get<std::string>();
}

std::string rejectionLine(std::string_view body) {
  std::string code = answerCode(body);
  auto known = MsgFlags.find(code);
  return known != MsgFlags.end() ? known->second : code;
}
