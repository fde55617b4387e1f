#pragma once

// What the render attempt hands to the runtime-load coordinator: the foreground loading indicator
// with its progress callback, the completion of a background load (which may outlive the attempt
// and so holds only weak references and copies), and the provisional frame shown while a
// background load runs.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "render/ProductionRenderer.h"
#include "render/RenderExchange.h"
#include "runtime/RuntimeLoadCoordinator.h"
#include "runtime/RuntimeRegistry.h"

namespace velmora::native {

// The foreground loading indicator of one attempt: a persistent message and a progress bar on
// "velmora.loading" that always end with the attempt.
class ColdRuntimeProgress {
public:
    ColdRuntimeProgress(RenderExchange& exchange, std::string backend);
    ~ColdRuntimeProgress();
    ColdRuntimeProgress(const ColdRuntimeProgress&) = delete;
    ColdRuntimeProgress& operator=(const ColdRuntimeProgress&) = delete;

    bool Update(double fraction);
    void Finish(bool succeeded);
    RenderExchange& Exchange() const noexcept { return exchange_; }

private:
    void Post(int32_t kind, const std::string& text, double value);

    RenderExchange& exchange_;
    std::string backend_;
    std::chrono::steady_clock::time_point start_;
    bool finished_ = false;
};

// The progress callback of a foreground load: posts only rising fractions, and answers false once
// the render is cancelled. The attempt sets lastPosted to -1 before the load.
class ForegroundLoadProgress {
public:
    ForegroundLoadProgress(RenderExchange& exchange, const std::unique_ptr<ColdRuntimeProgress>& progress,
                           double& lastPosted) noexcept
        : exchange_(exchange), progress_(progress), lastPosted_(lastPosted) {}
    bool operator()(double fraction) const;

private:
    RenderExchange& exchange_;
    const std::unique_ptr<ColdRuntimeProgress>& progress_;
    double& lastPosted_;
};

// The completion of a queued background load: records a real failure for the retry gate, then
// clears the loading flag when this load still owns the renderer's loading state. Takes the
// runtime's mutex and the loading state's mutex one after the other, never both.
class BackgroundLoadCompletion {
public:
    BackgroundLoadCompletion(std::weak_ptr<ProductionRenderer::RuntimeLoadingUiState> ui,
                             std::weak_ptr<runtime::NativeState> state, uint64_t ticket, std::string key,
                             std::chrono::steady_clock::time_point queuedAt)
        : ui_(std::move(ui)), state_(std::move(state)), ticket_(ticket), key_(std::move(key)), queuedAt_(queuedAt) {}
    void operator()(const inference::RuntimeLoadResult& result) const;

private:
    std::weak_ptr<ProductionRenderer::RuntimeLoadingUiState> ui_;
    std::weak_ptr<runtime::NativeState> state_;
    uint64_t ticket_;
    std::string key_;
    std::chrono::steady_clock::time_point queuedAt_;
};

// Draws the "AI MODEL INITIALIZING" banner over the source copy in the output; only for a render of
// the whole frame (the window equals region and the output's own region of definition).
bool ApplyColdRuntimeLoadingFrame(RenderImage& output, const ProductionRenderArguments& arguments,
                                  const PixelBounds& region, int32_t components) noexcept;

}  // namespace velmora::native
