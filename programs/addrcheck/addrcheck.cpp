// addrcheck.cpp
int main() { return 0; }
