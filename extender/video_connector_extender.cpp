#include "extender/video_connector_extender.h"

// The extender's stream URL comes with the extender work; until then the
// connector cannot open a stream.
HRESULT CVideoConnectorVideoExtender::BuildStreamUrl(AVDictionary**) { return E_NOTIMPL; }
