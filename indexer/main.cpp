// klk!ndl: the nodelist indexer.
#include <cstdio>

int main() {
    std::puts("klk!ndl");
    return 1;
}
