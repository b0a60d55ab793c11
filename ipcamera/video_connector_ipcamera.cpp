#include "ipcamera/video_connector_ipcamera.h"

#include "platform/text.h"

HRESULT CVideoConnectorIPCamera::ReadParameterList() {
    VARIANT transport(VT_UI2);
    if (SUCCEEDED(ReadParameter("transportProtocol", &transport))) transportProtocol = transport.uiVal;
    VARIANT port(VT_UI2);
    if (SUCCEEDED(ReadParameter("portNumber", &port))) portNumber = port.uiVal;
    accessName.clear();
    VARIANT access(VT_BSTR);
    if (SUCCEEDED(ReadParameter("accessName", &access))) {
        accessName = platform::Utf16ToUtf8(access.bstrVal);
        if (accessName.size() > kMaxAccessNameChars) accessName.resize(kMaxAccessNameChars);
    }
    return S_OK;
}

// The stream URL comes with the stream-opening work; until then no URL can
// be offered and the connector cannot open a stream.
HRESULT CVideoConnectorIPCamera::BuildStreamUrl(AVDictionary**) { return E_NOTIMPL; }
