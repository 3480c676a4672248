// Condition checks of the HTTP stack. A failed check throws
// toolkit::AssertFailedException naming the condition, an optional text built
// from the extra arguments, the function, the source file and the line.
#pragma once

#include <sstream>
#include <string>

#include "Util/SpdLogStream.h"
#include "Util/util.h"

namespace p2sp {

// The qualified name ("p2sp::Class::method") inside a compiler's pretty
// function signature; a plain name is returned unchanged.
std::string qualifiedFunctionName(const char *pretty_function);

// Returns when failed is 0; otherwise writes the extra arguments, in order and
// without separators, into one text and throws through toolkit::Assert_Throw.
template <typename... Args>
void Assert_ThrowCpp(int failed, const char *expression, const char *function, const char *file, int line,
                     Args &&...args) {
    if (!failed) {
        return;
    }
    std::ostringstream text;
    toolkit::LoggerWrapper::appendLog(text, std::forward<Args>(args)...);
    toolkit::Assert_Throw(failed, expression, function, file, line, text.str().c_str());
}

} // namespace p2sp

// CHECK(condition, extra...): throws when the condition is false. The function
// name is worked out only on failure, so a passing check costs one branch.
#define CHECK(exp, ...)                                                                                      \
    do {                                                                                                     \
        if (!(exp)) {                                                                                        \
            ::p2sp::Assert_ThrowCpp(1, #exp, ::p2sp::qualifiedFunctionName(__PRETTY_FUNCTION__).c_str(),     \
                                    __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__);                          \
        }                                                                                                    \
    } while (0)
