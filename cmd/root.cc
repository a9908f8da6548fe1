#include "cmd/root.h"

#include <cstdio>

namespace cmd {
void Execute(int, char**) { std::puts("v1.0.0"); }
}  // namespace cmd
