#include "tq-proto/files.hpp"
