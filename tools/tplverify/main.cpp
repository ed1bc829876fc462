// tplverify: tells whether one notification template file parses without
// error. Exit codes: 0 correct, 1 usage, 2 file not readable, 3 template
// error, 4 any other error.
#include <iostream>

#include "tools/tplverify/verify.h"

int main(int argc, char** argv) { return tplverify::run(argc, argv, std::cout); }
