// Win32 window with a Direct3D 11 swap chain, drawn with Dear ImGui's Win32 and DX11 backends
// set up as Dear ImGui's example_win32_directx11 does.
//
// Messages: DispatchMessages handles every message that is pending, as the GLFW host does;
// WM_QUIT (posted when the window is destroyed, for example by Alt+F4) is the close request.
//
// Pacing: Present presents with a sync interval of 1 and then waits, handling the messages that
// arrive, until 1/60 s after the previous pass. Where the present waits for the display this
// costs nothing; where it returns at once (Wine on a virtual X server, a remote session) it keeps
// the loop from spinning a core.
//
// Quick clicks: this version of the Win32 backend sets a button down on its press message and
// up on its release message, so a click whose two messages are handled between two frames would
// never be seen down. Such a button is held down for one frame, as the GLFW backend does itself.
//
// Presenting only what changed: a pass whose draw data equals the last presented frame's is not
// rendered or presented unless a message was handled since that present, as in the GLFW host.
//
// Not done: device loss (DXGI_ERROR_DEVICE_REMOVED) is not recovered from, as in Dear ImGui's
// example of this version.
#include <windows.h>
#include <d3d11.h>

#include <backends/imgui_impl_dx11.h>
#include <backends/imgui_impl_win32.h>

#include <chrono>

#include "platform/drawn_frame.h"
#include "platform/text.h"
#include "platform/window_host.h"

// Declared by imgui_impl_win32.h only behind "#if 0", so that the header needs no windows.h.
extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND window, UINT message,
                                                             WPARAM wparam, LPARAM lparam);

namespace {

constexpr auto kFrameInterval = std::chrono::microseconds(1'000'000 / 60);
constexpr wchar_t kClassName[] = L"Zelk";

template <typename T>
void Release(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

class Win32WindowHost final : public IWindowHost {
 public:
  ~Win32WindowHost() override { Destroy(); }

  bool Create(int width, int height, const char* title) override {
    instance_ = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.style = CS_CLASSDC;
    window_class.lpfnWndProc = WindowProcedure;
    window_class.hInstance = instance_;
    window_class.lpszClassName = kClassName;
    if (!RegisterClassExW(&window_class)) return false;
    class_registered_ = true;

    // WS_POPUP: no title bar, frame or resize border; the user cannot move or resize it.
    const std::wstring wide_title = FromUtf8(title);
    window_ = CreateWindowExW(0, kClassName, wide_title.c_str(), WS_POPUP, 0, 0, width, height,
                              nullptr, nullptr, instance_, nullptr);
    if (window_ == nullptr) {
      Destroy();
      return false;
    }
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // Centred on the primary screen, whose top left corner is the desktop's origin on Windows.
    RECT rect{};
    GetWindowRect(window_, &rect);
    const int window_width = rect.right - rect.left;
    const int window_height = rect.bottom - rect.top;
    SetWindowPos(window_, nullptr, (GetSystemMetrics(SM_CXSCREEN) - window_width) / 2,
                 (GetSystemMetrics(SM_CYSCREEN) - window_height) / 2, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);

    if (!CreateDevice()) {
      Destroy();
      return false;
    }
    ShowWindow(window_, SW_SHOWDEFAULT);
    UpdateWindow(window_);
    last_pass_ = std::chrono::steady_clock::now();
    presented_.Forget();
    return true;
  }

  WindowRect Rect() const override {
    WindowRect rect;
    RECT window_rect{};
    if (window_ != nullptr && GetWindowRect(window_, &window_rect)) {
      rect = {window_rect.left, window_rect.top, window_rect.right - window_rect.left,
              window_rect.bottom - window_rect.top};
    }
    return rect;
  }

  bool InitBackends() override {
    if (!ImGui_ImplWin32_Init(window_)) return false;
    platform_backend_ = true;
    if (!ImGui_ImplDX11_Init(device_, context_)) return false;
    renderer_backend_ = true;
    return true;
  }

  void ShutdownBackends() override {
    if (renderer_backend_) ImGui_ImplDX11_Shutdown();
    if (platform_backend_) ImGui_ImplWin32_Shutdown();
    renderer_backend_ = platform_backend_ = false;
  }

  void Destroy() override {
    ReleaseDevice();
    if (window_ != nullptr) {
      SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
      DestroyWindow(window_);
    }
    window_ = nullptr;
    if (class_registered_) UnregisterClassW(kClassName, instance_);
    class_registered_ = false;
  }

  bool MessagePending() override {
    MSG message;
    return PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE) != 0;
  }

  void DispatchMessages() override {
    MSG message;
    while (!quit_ && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        quit_ = true;
        break;
      }
      if (const int button = PressedButton(message.message); button >= 0) {
        pressed_since_frame_[button] = true;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    messages_since_present_ = true;
  }

  bool CloseRequested() const override { return quit_; }

  void Hide() override {
    if (window_ != nullptr) ShowWindow(window_, SW_HIDE);
  }

  void NewFrame() override {
    ImGui_ImplDX11_NewFrame();
    ImGui_ImplWin32_NewFrame();
    ImGuiIO& io = ImGui::GetIO();
    for (int button = 0; button < kButtons; ++button) {
      if (pressed_since_frame_[button] && !io.MouseDown[button]) {
        io.MouseDown[button] = true;  // pressed and released since the last frame
        held_for_a_frame_[button] = true;
      } else if (held_for_a_frame_[button]) {
        if (!pressed_since_frame_[button]) io.MouseDown[button] = false;
        held_for_a_frame_[button] = false;
      }
      pressed_since_frame_[button] = false;
    }
  }

  void Present(const ImVec4& clear_colour) override {
    ImDrawData* draw_data = ImGui::GetDrawData();
    if (messages_since_present_ || draw_data == nullptr ||
        !presented_.Matches(*draw_data, clear_colour)) {
      const float colour[4] = {clear_colour.x, clear_colour.y, clear_colour.z, clear_colour.w};
      context_->OMSetRenderTargets(1, &render_target_, nullptr);
      context_->ClearRenderTargetView(render_target_, colour);
      if (draw_data != nullptr) ImGui_ImplDX11_RenderDrawData(draw_data);
      swap_chain_->Present(1, 0);  // vertical sync
      messages_since_present_ = false;
      if (draw_data != nullptr) {
        presented_.Keep(*draw_data, clear_colour);
      } else {
        presented_.Forget();
      }
    }
    WaitOutFrame();
  }

  std::optional<ImTextureID> CreateTexture(const unsigned char* rgba, int width,
                                           int height) override {
    D3D11_TEXTURE2D_DESC description{};
    description.Width = static_cast<UINT>(width);
    description.Height = static_cast<UINT>(height);
    description.MipLevels = 1;
    description.ArraySize = 1;
    description.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    description.SampleDesc.Count = 1;
    description.Usage = D3D11_USAGE_DEFAULT;
    description.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    D3D11_SUBRESOURCE_DATA pixels{};
    pixels.pSysMem = rgba;
    pixels.SysMemPitch = description.Width * 4;
    ID3D11Texture2D* texture = nullptr;
    if (FAILED(device_->CreateTexture2D(&description, &pixels, &texture))) return std::nullopt;
    D3D11_SHADER_RESOURCE_VIEW_DESC view_description{};
    view_description.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    view_description.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    view_description.Texture2D.MipLevels = 1;
    ID3D11ShaderResourceView* view = nullptr;
    const HRESULT created = device_->CreateShaderResourceView(texture, &view_description, &view);
    texture->Release();  // the view holds the texture
    if (FAILED(created)) return std::nullopt;
    return static_cast<ImTextureID>(view);
  }

  void DestroyTexture(ImTextureID texture) override {
    if (texture != nullptr) static_cast<ID3D11ShaderResourceView*>(texture)->Release();
  }

 private:
  // D3D11CreateDeviceAndSwapChain with the hardware driver (feature level 11.0, else 10.0), two
  // RGBA8 buffers of the client size at 60 Hz, discarded on present. A machine whose driver
  // offers no Direct3D 11 device (a virtual machine without a graphics driver) gets WARP,
  // Windows' software rasteriser.
  bool CreateDevice() {
    DXGI_SWAP_CHAIN_DESC description{};
    description.BufferCount = 2;
    description.BufferDesc.Width = 0;
    description.BufferDesc.Height = 0;
    description.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    description.BufferDesc.RefreshRate.Numerator = 60;
    description.BufferDesc.RefreshRate.Denominator = 1;
    description.Flags = DXGI_SWAP_CHAIN_FLAG_ALLOW_MODE_SWITCH;
    description.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    description.OutputWindow = window_;
    description.SampleDesc.Count = 1;
    description.SampleDesc.Quality = 0;
    description.Windowed = TRUE;
    description.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;

    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_0};
    D3D_FEATURE_LEVEL level;
    HRESULT result = E_FAIL;
    for (const D3D_DRIVER_TYPE driver : {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP}) {
      result = D3D11CreateDeviceAndSwapChain(nullptr, driver, nullptr, 0, levels, 2,
                                             D3D11_SDK_VERSION, &description, &swap_chain_,
                                             &device_, &level, &context_);
      if (result != DXGI_ERROR_UNSUPPORTED) break;
    }
    if (FAILED(result)) return false;
    return CreateRenderTarget();
  }

  bool CreateRenderTarget() {
    ID3D11Texture2D* back_buffer = nullptr;
    if (FAILED(swap_chain_->GetBuffer(0, IID_PPV_ARGS(&back_buffer)))) return false;
    const HRESULT result = device_->CreateRenderTargetView(back_buffer, nullptr, &render_target_);
    back_buffer->Release();
    return SUCCEEDED(result);
  }

  void ReleaseDevice() {
    Release(render_target_);
    Release(swap_chain_);
    Release(context_);
    Release(device_);
  }

  // The new client size gets new buffers and a new render-target view of buffer 0.
  void Resize(UINT width, UINT height) {
    if (device_ == nullptr) return;
    Release(render_target_);
    swap_chain_->ResizeBuffers(0, width, height, DXGI_FORMAT_UNKNOWN, 0);
    CreateRenderTarget();
  }

  // The mouse button (0 left, 1 right, 2 middle) that `message` presses, or -1.
  static int PressedButton(UINT message) {
    switch (message) {
      case WM_LBUTTONDOWN: case WM_LBUTTONDBLCLK: return 0;
      case WM_RBUTTONDOWN: case WM_RBUTTONDBLCLK: return 1;
      case WM_MBUTTONDOWN: case WM_MBUTTONDBLCLK: return 2;
    }
    return -1;
  }

  static LRESULT WINAPI WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (ImGui_ImplWin32_WndProcHandler(window, message, wparam, lparam)) return 1;
    auto* host = reinterpret_cast<Win32WindowHost*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
      case WM_SIZE:
        if (host != nullptr && wparam != SIZE_MINIMIZED) {
          host->Resize(LOWORD(lparam), HIWORD(lparam));
        }
        return 0;
      case WM_SYSCOMMAND:
        if ((wparam & 0xFFF0) == SC_KEYMENU) return 0;  // Alt does not open the window menu
        break;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  // Handles the messages that arrive until 1/60 s after the previous pass.
  void WaitOutFrame() {
    const auto next_frame = last_pass_ + kFrameInterval;
    for (auto now = std::chrono::steady_clock::now(); now < next_frame && !quit_;
         now = std::chrono::steady_clock::now()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_frame - now);
      const DWORD woke = MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()),
                                                     QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      if (woke == WAIT_OBJECT_0) DispatchMessages();
    }
    last_pass_ = std::chrono::steady_clock::now();
  }

  HINSTANCE instance_ = nullptr;
  bool class_registered_ = false;
  HWND window_ = nullptr;
  ID3D11Device* device_ = nullptr;
  ID3D11DeviceContext* context_ = nullptr;
  IDXGISwapChain* swap_chain_ = nullptr;
  ID3D11RenderTargetView* render_target_ = nullptr;
  bool platform_backend_ = false;
  bool renderer_backend_ = false;
  bool quit_ = false;
  static constexpr int kButtons = 3;
  bool pressed_since_frame_[kButtons] = {};
  bool held_for_a_frame_[kButtons] = {};
  std::chrono::steady_clock::time_point last_pass_;
  // The frame on the screen, and whether messages were handled since it was presented.
  DrawnFrame presented_;
  bool messages_since_present_ = true;
};

}  // namespace

std::unique_ptr<IWindowHost> CreateWindowHost() { return std::make_unique<Win32WindowHost>(); }
