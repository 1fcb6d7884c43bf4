#include <cstdio>

int main(int, char**)
{
    std::puts("snake: build ok");
    return 0;
}
