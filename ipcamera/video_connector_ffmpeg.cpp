#include "ipcamera/video_connector_ffmpeg.h"

#include "ipcamera/video_channel_ipcamera.h"
#include "ipcamera/video_system_ipcamera.h"
#include "driver/parallel_messages.h"
#include "resources/string_table.h"


HRESULT CVideoConnectorFFmpeg::InitHardware(char16_t*) {
    SetStatus(0, "");
    frameRate.store(-1.0);
    CVideoChannelIPCamera* channel = FindChannel();
    if (channel == nullptr || !channel->IsValidAndActive()) return E_FAIL;

    CParallelMessageCallback::AddEntry(GetName().c_str());
    // Opening the stream itself comes with the stream work: a connector that
    // cannot build its URL fails like one whose stream does not open.
    HRESULT result = BuildStreamUrl(nullptr);
    if (FAILED(result)) {
        SetStatus(3, resources::LoadString(resources::IDS_INIT_IP_CAMERA));
        result = E_FAIL;
    }
    CParallelMessageCallback::RemoveEntry(GetName().c_str());
    return result;
}

// Reading the stream comes with the stream work.
HRESULT CVideoConnectorFFmpeg::ProcessPeriod() { return S_OK; }

CVideoChannelIPCamera* CVideoConnectorFFmpeg::FindChannel() const {
    const std::uint16_t count = GetChildNodeCount();
    for (std::uint16_t i = 0; i < count; ++i) {
        if (auto* channel = dynamic_cast<CVideoChannelIPCamera*>(GetChildNode(i))) return channel;
    }
    return nullptr;
}

double CVideoConnectorFFmpeg::GetSampleRate() {
    const CVideoChannelIPCamera* channel = FindChannel();
    return channel != nullptr ? channel->GetSampleRate() : 30.0;
}

bool CVideoConnectorFFmpeg::IsAutomaticSampleRate() {
    const auto* system = dynamic_cast<const CVideoSystemIPCamera*>(GetParent());
    return system != nullptr && system->automaticSampleRate;
}
