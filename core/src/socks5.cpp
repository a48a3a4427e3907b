#include "socks5.h"
