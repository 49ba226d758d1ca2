#include <cstdio>

int main()
{
    std::fputs("orvalis-tavrin: the application window is not built yet\n", stderr);
    return 1;
}
