#pragma once

namespace vyr {}
