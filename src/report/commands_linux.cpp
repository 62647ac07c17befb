#include "report/commands.h"

namespace mirtal {

namespace {

// The administrator's tools (ip, ss, sysctl) live in /sbin folders that an ordinary user's
// PATH often leaves out. Scripts that filter with grep end with ":", since finding nothing is
// an answer, not a failure.
ReportCommand sh(const std::string& script) {
  return {"/bin/sh", {"-c", "PATH=\"$PATH:/usr/sbin:/sbin\"; " + script}};
}

// A password in a proxy address or in the desktop's proxy settings stays out of the report.
constexpr const char* kHideProxyPasswords =
    " | sed -E -e 's#://[^/@]*@#://***@#' -e \"s#(authentication-password ).*#\\1'***'#\"";

}  // namespace

ReportCommandTable reportCommands() {
  return {
      {"ipconfig.txt", sh("ip address show")},
      {"route.txt", sh("ip route show table all; ip -6 route show table all")},
      {"tasklist.txt", sh("ps -e -o pid=,ppid=,rss=,comm=")},
      {"netstat.txt", sh("ss -tuanp")},
      {"ports.txt", sh("grep -H . /proc/sys/net/ipv4/ip_local_port_range /proc/sys/net/ipv4/ip_local_reserved_ports; :")},
      {"service.txt", sh("systemctl status MirtalVPN.service --no-pager; systemctl cat MirtalVPN.service --no-pager")},
      {"systeminfo.txt", sh("cat /etc/os-release; uname -srmv")},
      {"winhttp.txt", sh(std::string("{ grep -i proxy /etc/environment; env | grep -i '_proxy='; }") +
                         kHideProxyPasswords + "; :")},
      {"interfaces.txt", sh("ip -details link show; grep -H . /proc/sys/net/ipv4/conf/*/forwarding")},
      {"dns.txt", sh("cat /etc/resolv.conf; if command -v resolvectl >/dev/null; then resolvectl status --no-pager; fi")},
      // The desktop's proxy, then the client's own stand-in for the per-user Internet Settings.
      {"proxy.txt",
       sh(std::string("gsettings list-recursively org.gnome.system.proxy") + kHideProxyPasswords +
          "; values=\"${XDG_CONFIG_HOME:-$HOME/.config}/mirtalvpn-registry/Software/Microsoft/Windows/"
          "CurrentVersion/Internet Settings/.values.json\"; if [ -e \"$values\" ]; then cat \"$values\"; else "
          "echo 'the client has never written the proxy settings'; fi")},
      {"adapters.txt", sh("ip -brief link show; grep -H . /sys/class/net/*/speed 2>/dev/null; :")},
      {"services-net.txt",
       sh("systemctl list-units --type=service --all --no-pager --plain --no-legend | grep -iE "
          "'zapret|nfqws|tpws|warp|v2ray|xray|amnezia|outline|wireguard|wg-quick|openvpn|happ'; :")},
      {"network-filters.txt",
       sh("if command -v nft >/dev/null; then nft list ruleset; elif command -v iptables-save >/dev/null; then "
          "iptables-save; else echo 'neither nft nor iptables-save is installed'; fi; cut -d' ' -f1 /proc/modules "
          "| grep -E '^(nfnetlink_queue|xt_NFQUEUE|nf_tables|ip_tables|wireguard|tun)$'; :")},
  };
}

}  // namespace mirtal
