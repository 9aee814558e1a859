#include <cmath>

#include "demos/demos.h"

bool is_prime(int n) {
    if (n < 1) return false;  // no caller passes these; keeps the root below real
    const int bound = static_cast<int>(std::sqrt(static_cast<float>(n)));
    for (int divisor = 3; divisor <= bound; divisor += 2) {
        if (n % divisor == 0) return false;
    }
    return true;
}
