#include "tq-proto/input.hpp"
