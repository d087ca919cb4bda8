#include "tq-proto/control.hpp"
