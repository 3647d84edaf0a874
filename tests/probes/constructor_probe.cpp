// Exits 0 when its global constructor ran exactly once before main.
#include <cstdio>

namespace {

int constructions = 0;

struct Constructed {
    Constructed() { ++constructions; }
};

const Constructed constructed;

}  // namespace

int main() {
    printf("constructors run: %d\n", constructions);
    return constructions == 1 ? 0 : 1;
}
