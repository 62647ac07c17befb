#include "report/commands.h"

namespace mirtal {

namespace {

// The console's code page is switched to UTF-8 first, so the output reads the same in any
// language of Windows.
ReportCommand cmd(const std::string& line) { return {"cmd.exe", {"/c", "chcp 65001 >nul & " + line}}; }

ReportCommand powershell(const std::string& script) {
  return {"powershell.exe",
          {"-NoProfile", "-NonInteractive", "-Command",
           "[Console]::OutputEncoding=[Text.Encoding]::UTF8; " + script}};
}

}  // namespace

ReportCommandTable reportCommands() {
  return {
      {"ipconfig.txt", cmd("ipconfig")},
      {"route.txt", powershell("Get-NetRoute | Format-Table ifIndex,DestinationPrefix,NextHop,RouteMetric -AutoSize"
                               " | Out-String -Width 220")},
      {"tasklist.txt", cmd("tasklist /fo csv /nh")},
      {"netstat.txt", cmd("netstat -ano")},
      {"ports.txt", cmd("netsh int ipv4 show excludedportrange tcp")},
      {"service.txt", cmd("sc query MirtalVPN & sc qc MirtalVPN")},
      {"systeminfo.txt", powershell("Get-CimInstance Win32_OperatingSystem | Select-Object "
                                    "Caption,Version,BuildNumber,OSArchitecture | Format-List | Out-String")},
      {"winhttp.txt", cmd("netsh winhttp show proxy")},
      {"interfaces.txt",
       powershell("Get-NetIPInterface | Sort-Object InterfaceMetric | Format-Table "
                  "ifIndex,InterfaceAlias,AddressFamily,ConnectionState,Forwarding,WeakHostSend,InterfaceMetric "
                  "-AutoSize | Out-String -Width 220")},
      {"dns.txt", powershell("Get-DnsClientServerAddress | Format-Table -AutoSize | Out-String -Width 220; "
                             "Get-DnsClientDohServerAddress -ErrorAction SilentlyContinue | Format-Table -AutoSize"
                             " | Out-String -Width 220")},
      {"proxy.txt",
       powershell("Get-ItemProperty 'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings' | "
                  "Select-Object ProxyEnable,ProxyServer,ProxyOverride,AutoConfigURL | Format-List | Out-String")},
      {"adapters.txt", powershell("Get-NetAdapter | Format-Table Name,InterfaceDescription,Status,LinkSpeed "
                                  "-AutoSize | Out-String -Width 220")},
      {"services-net.txt",
       powershell("Get-Service | Where-Object { $_.Name -match "
                  "'zapret|winws|WinDivert|GoodbyeDPI|WARP|Happ|v2ray|Amnezia|Outline|SharedAccess|icssvc' } | "
                  "Format-Table Name,Status,StartType -AutoSize | Out-String -Width 220")},
      {"network-filters.txt",
       powershell("Get-CimInstance Win32_SystemDriver | Where-Object { $_.Name -match 'WinDivert|^dw|DrWeb' } | "
                  "Select-Object Name,State,Started,StartMode | Format-Table -AutoSize | Out-String; "
                  "Get-CimInstance -Namespace root/SecurityCenter2 -ClassName FirewallProduct | Where-Object { "
                  "$_.displayName -match 'Dr\\.?\\s*Web' } | Select-Object displayName,productState | Format-List "
                  "| Out-String")},
  };
}

}  // namespace mirtal
