#include "devservice/catalogue.h"

#include <algorithm>

namespace mirtal::devservice {

const std::vector<Tariff>& tariffs() {
  static const std::vector<Tariff> all = {
      {"month", 30, "1 месяц", 299},
      {"quarter", 90, "3 месяца", 749},
      {"year", 365, "12 месяцев", 2490},
  };
  return all;
}

const Tariff* findTariff(std::string_view id) {
  auto it = std::find_if(tariffs().begin(), tariffs().end(), [&](const Tariff& t) { return t.id == id; });
  return it == tariffs().end() ? nullptr : &*it;
}

const std::vector<PromoCode>& promoCodes() {
  static const std::vector<PromoCode> all = {
      {"WELCOME10", "Скидка 10% для новых", 10, ""},
      {"MIRTAL25", "Скидка 25%", 25, ""},
      {"SUMMER2025", "Летняя скидка", 30, "promo_expired"},
      {"FIRST100", "Первые сто", 50, "promo_exhausted"},
  };
  return all;
}

const PromoCode* findPromo(std::string_view code) {
  auto it = std::find_if(promoCodes().begin(), promoCodes().end(), [&](const PromoCode& p) { return p.code == code; });
  return it == promoCodes().end() ? nullptr : &*it;
}

const json& serverList() {
  static const json list = json::array({
      {{"id", "nl-ams"}, {"name", "Нидерланды"}, {"title", "Амстердам"}, {"code", "nl"},
       {"flag", "🇳🇱"}, {"hint", "Лучший выбор для Европы"}, {"region", "europe"}},
      {{"id", "de-fra"}, {"name", "Германия"}, {"title", "Франкфурт"}, {"code", "de"},
       {"flag", "🇩🇪"}, {"hint", ""}, {"region", "europe"}},
      {{"id", "fi-hel"}, {"name", "Финляндия"}, {"title", "Хельсинки"}, {"code", "fi"},
       {"flag", "🇫🇮"}, {"hint", "Ближе всего к Санкт-Петербургу"}, {"region", "europe"}},
      {{"id", "kz-ala"}, {"name", "Казахстан"}, {"title", "Алматы"}, {"code", "kz"},
       {"flag", "🇰🇿"}, {"hint", ""}, {"region", "asia"}},
      {{"id", "us-nyc"}, {"name", "США"}, {"title", "Нью-Йорк"}, {"code", "us"},
       {"flag", "🇺🇸"}, {"hint", ""}, {"region", "america"}},
      {{"id", "auto"}, {"name", "Авто"}, {"title", "Самый быстрый сервер"}, {"code", "auto"},
       {"flag", "⚡"}, {"hint", "Сервис выберет сам"}, {"region", "special"}},
      {{"id", "youtube"}, {"name", "YouTube"}, {"title", "Режим для видео"}, {"code", "yt"},
       {"flag", "▶"}, {"hint", "Без замедления видео"}, {"region", "special"}},
      {{"id", "ru-sites"}, {"name", "Российские сайты"}, {"title", "Обход для сайтов РФ"}, {"code", "ru"},
       {"flag", "🇷🇺"}, {"hint", "Российские сайты открываются напрямую"}, {"region", "special"}},
  });
  return list;
}

std::string defaultServerId() { return "nl-ams"; }

bool isKnownServer(std::string_view id) {
  const json& list = serverList();
  return std::any_of(list.begin(), list.end(), [&](const json& s) { return s["id"] == id; });
}

std::vector<Notice> initialNotices() {
  return {
      {1, "Добро пожаловать в Миртал VPN", "Подключайтесь одной кнопкой: мы сами выберем лучший сервер.", "news", ""},
      {2, "Новые серверы в Финляндии", "Хельсинки теперь в списке локаций.", "news", ""},
      {3, "Скидка 25% на год", "Промокод MIRTAL25 действует до конца месяца.", "offer", "https://mirtalvpn.com/offer"},
  };
}

Notice periodicNotice(long long id, long long n) {
  return {id, "Новость №" + std::to_string(n), "Сервис продолжает работать для вас. Это уведомление пришло само.",
          n % 3 == 0 ? "important" : "news", ""};
}

json coreConfiguration(std::string_view serverId, const std::optional<Node>& node) {
  // Without a node of its own the fake still serves a well-formed configuration; its
  // outbound then leads to the discard port and no traffic flows.
  Node target = node.value_or(Node{"127.0.0.1", 9, "00000000-0000-4000-8000-000000000000"});
  json proxy = {
      {"tag", "proxy"},
      {"protocol", "vmess"},
      {"settings",
       {{"vnext", json::array({{{"address", target.address},
                                {"port", target.port},
                                {"users", json::array({{{"id", target.uuid}, {"alterId", 0}, {"security", "auto"}}})}}})}}},
      {"streamSettings", {{"network", "tcp"}}},
  };
  json sniffing = {{"enabled", true}, {"destOverride", json::array({"http", "tls"})}};
  return {
      {"log", {{"loglevel", "warning"}}},
      {"remarks", std::string(serverId)},
      {"inbounds", json::array({
                       {{"tag", "tun-in"},
                        {"protocol", "tun"},
                        {"settings", {{"name", "mirtal-tun"}, {"MTU", 1500}}},
                        {"sniffing", sniffing}},
                       {{"tag", "socks-in"},
                        {"listen", "127.0.0.1"},
                        {"port", 10808},
                        {"protocol", "socks"},
                        {"settings", {{"udp", true}}},
                        {"sniffing", sniffing}},
                   })},
      {"outbounds", json::array({proxy, {{"tag", "direct"}, {"protocol", "freedom"}},
                                 {{"tag", "block"}, {"protocol", "blackhole"}}})},
      {"routing",
       {{"domainStrategy", "AsIs"},
        {"rules", json::array({{{"type", "field"}, {"inboundTag", json::array({"tun-in", "socks-in"})},
                                {"outboundTag", "proxy"}}})}}},
      {"burstObservatory",
       {{"subjectSelector", json::array({"proxy"})},
        {"pingConfig", {{"destination", "https://www.gstatic.com/generate_204"}, {"interval", "1m"}, {"timeout", "2s"}}}}},
  };
}

}  // namespace mirtal::devservice
