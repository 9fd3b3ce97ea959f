/*
 * Prints one line, demo, to standard output and returns 0.
 */
#include <cstdio>
int main() { std::puts("demo"); }
