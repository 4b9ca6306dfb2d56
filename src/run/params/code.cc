#include "run/params/code.h"

// The uneven spacing inside the messages is deliberate: they are printed
// exactly as operators know them.
const std::map<std::string, std::string> MsgFlags = {
    {"InvalidFunctions.Malformed", "指定的 Functions 不合法"},
    {"InvalidFunctionName.ValueNotSupported", "不支持的FunctionName"},
    {"InvalidArgName.ValueNotSupported", "不支持的ArgName"},
    {"InvalidArgValue.Malformed", "指定的 ArgValue 不合法"},
};
