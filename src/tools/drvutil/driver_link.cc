#include "tools/drvutil/driver_link.h"

#include <optional>

#include "lib/libuser/drvdev.h"

namespace korvell::drvutil {
namespace {

constexpr std::size_t kValueArea = 4096;

class DeviceLink final : public DriverLink {
  public:
    explicit DeviceLink(user::DriverDevice device) : device_(std::move(device)) {}

    int describe(const std::string& path, std::vector<std::uint8_t>& out) override {
        return read(path, out, user::drv_param_describe);
    }
    int get(const std::string& path, std::vector<std::uint8_t>& out) override {
        return read(path, out, user::drv_param_get);
    }
    int set(const std::string& path, std::span<const std::uint8_t> value) override {
        user::drv_param_req request;
        if (!user::drv_param_name(request, path))
            return -1;
        std::vector<std::uint8_t> copy(value.begin(), value.end());
        request.used = static_cast<std::uint32_t>(copy.size());
        request.size = request.used;
        request.value = copy.data();
        return user::drv_param_set(request);
    }
    int control(std::uint32_t code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                std::size_t& returned, std::uint32_t context_text) override {
        if (context_text == 0)
            return user::vpn_ioctl_raw(device_, code, input, output, returned);
        returned = output.size();
        return user::vpn_ioctl_rd(device_, code, input, output, context_text);
    }
    int port_control(std::uint8_t protocol, std::uint16_t port, std::uint32_t mode,
                     std::uint32_t extra) override {
        return user::set_port_control_ex(protocol, port, mode, extra);
    }

  private:
    template <typename Request>
    int read(const std::string& path, std::vector<std::uint8_t>& out, Request request_fn) {
        user::drv_param_req request;
        if (!user::drv_param_name(request, path))
            return -1;
        out.assign(kValueArea, 0);
        request.size = static_cast<std::uint32_t>(out.size());
        request.value = out.data();
        if (request_fn(request) != 0)
            return -1;
        out.resize(std::min<std::size_t>(request.used, out.size()));
        return 0;
    }

    user::DriverDevice device_;
};

}  // namespace

std::unique_ptr<DriverLink> open_driver_link(bool stats) {
    if (stats)
        user::vpn_open_without_client_mode();
    auto device = user::vpn_open_ioctl();
    if (!device)
        return nullptr;
    return std::make_unique<DeviceLink>(std::move(*device));
}

}  // namespace korvell::drvutil
