// sources: src/base/number_text.cpp
#include <cmath>
#include <limits>

#include "base/number_text.hpp"
#include "check.hpp"

using tavik::base::json_double;

// Each case pairs a double with the exact text json_double must give. Whole numbers keep a
// trailing ".0" up to 1e15 and switch to exponent form at 1e16. Small values switch at 1e-6. NaN
// and both infinities become null.
int main() {
    struct Case { double v; const char* text; };
    const Case cases[] = {
        {0.0, "0.0"}, {-0.0, "-0.0"}, {1.0, "1.0"}, {-2.5, "-2.5"},
        {1000000.0, "1000000.0"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"},
        {1.5e17, "1.5e17"}, {123456789012345680.0, "1.2345678901234568e17"},
        {0.1, "0.1"}, {0.0001, "0.0001"}, {0.00001, "0.00001"}, {1e-6, "1e-6"},
        {1.25e-7, "1.25e-7"}, {static_cast<double>(0.2f), "0.20000000298023224"},
        {0.3, "0.3"}, {2.0 / 3.0, "0.6666666666666666"}, {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"}, {12.5, "12.5"},
        {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        std::string got = json_double(c.v);
        // A mismatch is reported with both texts and the loop goes on, so one run lists every
        // wrong case.
        if (got != c.text) check::fail(__FILE__, __LINE__, got + " != " + c.text);
    }
    return check::finish();
}
