// The benchmarks' anchor: the least a window like the launcher's can cost, built from the same
// libraries (GLFW, Dear ImGui with its GLFW and OpenGL 3 backends, Mesa's GL) and drawn the same
// way: 500 x 200, undecorated, centred, the same font at 16 pixels, a line of text and an "Exit"
// button where the launcher's failure screens have theirs, at most 60 passes a second, and a pass
// whose draw data equals the last presented frame's not presented unless a window event came.
// Nothing else: no log, no steps, no network. Ends on the button or a close request.
//
// zelk_bare_window FONT.ttf
#include <poll.h>

#define GLFW_EXPOSE_NATIVE_X11
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <chrono>
#include <cstdio>

#include "platform/drawn_frame.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zelk_bare_window FONT.ttf\n");
    return 2;
  }
  if (!glfwInit()) return 1;
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  GLFWwindow* window = glfwCreateWindow(500, 200, "Zelk", nullptr, nullptr);
  if (window == nullptr) return 1;
  if (const GLFWvidmode* mode = glfwGetVideoMode(glfwGetPrimaryMonitor())) {
    glfwSetWindowPos(window, (mode->width - 500) / 2, (mode->height - 200) / 2);
  }
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  glfwShowWindow(window);

  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  ImGui::StyleColorsDark();
  const ImVec4 background(18 / 255.0f, 18 / 255.0f, 18 / 255.0f, 1.0f);
  ImGui::GetStyle().Colors[ImGuiCol_WindowBg] = background;
  io.Fonts->AddFontFromFileTTF(argv[1], 16.0f);
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 130");

  const auto interval = std::chrono::microseconds(1'000'000 / 60);
  auto last_pass = std::chrono::steady_clock::now();
  Display* display = glfwGetX11Display();
  DrawnFrame presented;
  bool events = true;
  bool exit = false;
  while (!exit && !glfwWindowShouldClose(window)) {
    if (XEventsQueued(display, QueuedAfterFlush) > 0) {
      glfwPollEvents();
      events = true;
      continue;
    }
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("Zelk", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse);
    ImGui::SetCursorPos(ImVec2(30, 60));
    ImGui::TextUnformatted("A bare window waits for a click.");
    ImGui::SetCursorPos(ImVec2(200, 125));
    exit = ImGui::Button("Exit", ImVec2(100, 30));
    ImGui::End();
    ImGui::Render();

    if (events || !presented.Matches(*ImGui::GetDrawData(), background)) {
      int width = 0, height = 0;
      glfwGetFramebufferSize(window, &width, &height);
      glViewport(0, 0, width, height);
      glClearColor(background.x, background.y, background.z, background.w);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      glfwSwapBuffers(window);
      presented.Keep(*ImGui::GetDrawData(), background);
      events = false;
    }
    const auto next_pass = last_pass + interval;
    for (auto now = std::chrono::steady_clock::now(); now < next_pass;
         now = std::chrono::steady_clock::now()) {
      if (XEventsQueued(display, QueuedAfterFlush) == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(next_pass - now);
        const timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000),
                               static_cast<long>(left.count() % 1'000'000'000)};
        pollfd connection{ConnectionNumber(display), POLLIN, 0};
        ppoll(&connection, 1, &timeout, nullptr);
        if (XEventsQueued(display, QueuedAfterFlush) == 0) continue;
      }
      glfwPollEvents();
      events = true;
    }
    last_pass = std::chrono::steady_clock::now();
  }

  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}
