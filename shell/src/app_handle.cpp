#include "app_handle.h"
