#pragma once

// The request elements as eHealth publishes them for CertRa v2 and EtkRa v2: for each of the
// eleven operations the names, namespaces and order of the elements, how often each may stand,
// the attributes they require, and where the enveloped signature goes. A request that departs
// from its shape is refused before anything else is looked at.

#include <optional>
#include <string>

#include "handles.h"

namespace vellum::sim {

// The first departure of a request element from its published shape, as a text naming the
// element (or attribute) at fault and where it stands; nothing when the element has its shape
// or is no request element of the two services.
[[nodiscard]] std::optional<std::string> request_shape_error(const xmlNode* request);

} // namespace vellum::sim
