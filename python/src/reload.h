// The catalogue's reload and condition in the Python package: the settings a host's settings
// object gives for them, and the condition as a dict.
#ifndef PYTHON_SRC_RELOAD_H_
#define PYTHON_SRC_RELOAD_H_

#include <pybind11/pybind11.h>

#include "app/core/config.h"
#include "app/helper/sites/catalogue_condition.h"

namespace siteshelper_py {

// SITE_DEFINITION_PUBKEY_FILE, SITE_DEFINITION_SERIAL_DIR and CATALOGUE_RELOAD ("off" or
// seconds, as text or an int) from the host's settings object, where it has them.
void read_catalogue_settings(pybind11::handle settings, siteshelper::core::Settings& out);

pybind11::dict condition_to_python(const siteshelper::helper::sites::CatalogueCondition& c);

}  // namespace siteshelper_py

#endif  // PYTHON_SRC_RELOAD_H_
