#include "common/base_context.h"

base_context::base_context(clock_source& c)
    : clock(c), log(c), settings(std::make_unique<C_Settings>(std::string())) {}

base_context::~base_context() = default;
