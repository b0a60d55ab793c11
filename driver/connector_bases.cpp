#include "driver/connector_bases.h"

#include <semaphore>

#include "resources/string_table.h"

namespace {

void CallProcessPeriod(void* userPointer) {
    if (userPointer == nullptr) return;
    (void)static_cast<CVideoConnectorPeriodicBase*>(userPointer)->ProcessPeriod();
}

// Places for initialisation threads, shared by every connector.
std::counting_semaphore<CVideoConnectorAsyncControl::kMaxInitThreads>& InitThreadPlaces() {
    static std::counting_semaphore<CVideoConnectorAsyncControl::kMaxInitThreads> places(
        CVideoConnectorAsyncControl::kMaxInitThreads);
    return places;
}

// The connector whose initialisation runs on this thread, if any.
thread_local const CVideoConnectorAsyncControl* t_initialising = nullptr;

}  // namespace

// --- periodic base ---------------------------------------------------------

void CVideoConnectorPeriodicBase::StopThreads() {
    periodicThread.StopAndJoin();
    CVideoConnectorBase::StopThreads();
}

HRESULT CVideoConnectorPeriodicBase::PrepareAcquisition(char16_t*) {
    const double rateHz = GetSampleRate();
    if (rateHz > kMaxRateHz) return E_FAIL;
    return periodicThread.Start(rateHz, this, &CallProcessPeriod);
}

HRESULT CVideoConnectorPeriodicBase::StartAcquisition(char16_t*) {
    return periodicThread.Trigger();
}

HRESULT CVideoConnectorPeriodicBase::StopAcquisition(char16_t*) {
    return periodicThread.Stop();
}

double CVideoConnectorPeriodicBase::GetSampleRate() { return CQuorConnector::GetSampleRate(); }

// --- asynchronous initialisation -------------------------------------------

void CVideoConnectorAsyncControl::StopThreads() {
    JoinInitThread();
    CVideoConnectorPeriodicBase::StopThreads();
}

bool CVideoConnectorAsyncControl::OnInitThread() const { return t_initialising == this; }

void CVideoConnectorAsyncControl::JoinInitThread() { (void)initThread_.Stop(INFINITE); }

HRESULT CVideoConnectorAsyncControl::ParalellStart_InitHardware(char16_t*) {
    // An initialisation whose wait gave up earlier may still run: it is
    // stale now, so end it before the next one starts on this connector.
    JoinInitThread();
    initResult.store(S_OK);
    initDoneEvent.Reset();
    // Without a free place within the result wait this initialisation fails
    // like one that did not answer in time.
    if (!InitThreadPlaces().try_acquire_for(std::chrono::milliseconds(initWaitMs_))) {
        initResult.store(E_FAIL);
        initDoneEvent.Set();
        return S_OK;
    }
    const bool started = initThread_.Start(
        [this](const platform::StopToken&) {
            char16_t ownBuffer[resources::kTextBufferChars] = {};
            HRESULT result = E_FAIL;
            t_initialising = this;
            try {
                result = InitHardware(ownBuffer);
            } catch (...) {
                result = E_FAIL;
            }
            t_initialising = nullptr;
            initResult.store(result);
            InitThreadPlaces().release();
            initDoneEvent.Set();
        },
        [this] { CancelInitHardware(); });
    if (!started) {
        InitThreadPlaces().release();
        initResult.store(E_FAIL);
        initDoneEvent.Set();
    }
    return S_OK;
}

HRESULT CVideoConnectorAsyncControl::ParalellWaitFor_InitHardware(char16_t*) {
    if (!initDoneEvent.Wait(initWaitMs_)) {
        // An initialisation that did not answer in time is ended here and
        // now (CancelInitHardware wakes what it blocks in), so that nothing
        // it holds changes under the host's thread later.
        JoinInitThread();
        return E_FAIL;
    }
    return initResult.load();
}
