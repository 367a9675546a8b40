// The application as the host's commands and hooks see it: the configuration, the process
// arguments, the platform parts and the application state (Api, TrayItems).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quorvane {

struct HostConfig;
class Shell;
class HttpClient;
class KeyInjectorFactory;
class SessionStore;
class LoginItemFacility;
class TrayFacility;
class SystemServices;
struct TrayItems;

struct App {
  const HostConfig* config = nullptr;
  std::vector<std::string> args;  // process arguments, the program path first

  // Platform parts. main sets every one; unit tests set the ones they use.
  Shell* shell = nullptr;
  KeyInjectorFactory* injectors = nullptr;
  SessionStore* sessions = nullptr;  // the session's loads and saves, in order, over the credential store
  LoginItemFacility* login_item = nullptr;
  TrayFacility* tray = nullptr;
  SystemServices* system = nullptr;

  // Application state. Api is registered before the application is built and never
  // replaced; TrayItems is registered once by the tray stage of setup.
  std::shared_ptr<const HttpClient> api;
  std::shared_ptr<TrayItems> tray_items;
};

}  // namespace quorvane
