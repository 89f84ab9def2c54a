#include "factory/report_files.h"

namespace factory {

std::string report_page(const RunRecord &) { return "<!DOCTYPE html>\n"; }

}  // namespace factory
