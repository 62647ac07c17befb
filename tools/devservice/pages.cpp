#include "devservice/pages.h"

namespace mirtal::devservice {

namespace {

std::string layout(std::string_view title, const std::string& content) {
  return R"(<!doctype html>
<html lang="ru"><head><meta charset="utf-8"><title>)" +
         htmlEscape(title) + R"( · Миртал VPN</title>
<style>
body{font-family:system-ui,sans-serif;background:#0f1420;color:#e8ecf4;display:flex;justify-content:center;padding:48px}
main{background:#182034;border-radius:16px;padding:32px 40px;max-width:420px;text-align:center}
button{background:#4f7cff;color:#fff;border:0;border-radius:10px;padding:12px 20px;font-size:16px;margin:6px;cursor:pointer}
p{color:#aab3c5}
</style></head><body><main><h1>)" +
         htmlEscape(title) + "</h1>" + content + "</main></body></html>\n";
}

}  // namespace

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string signInPage(std::string_view loginId, std::string_view via, const std::vector<std::string>& logins) {
  std::string viaText = via == "google"     ? "через Google"
                        : via == "yandex"   ? "через Яндекс"
                        : via == "telegram" ? "через Telegram-бота"
                                            : "на сайте";
  std::string buttons;
  for (const auto& login : logins) {
    buttons += R"(<form method="post" action="/login/confirm"><input type="hidden" name="id" value=")" +
               htmlEscape(loginId) + R"("><input type="hidden" name="login" value=")" + htmlEscape(login) +
               R"("><button type="submit" id="confirm-)" + htmlEscape(login) + R"(">Войти как )" + htmlEscape(login) +
               "</button></form>";
  }
  return layout("Вход в приложение", "<p>Подтвердите вход в Миртал VPN " + htmlEscape(viaText) + ".</p>" + buttons);
}

std::string paymentPage(std::string_view paymentId, std::string_view tariffTitle, int priceRub,
                        std::string_view method) {
  std::string methodText = method == "sbp" ? "СБП" : "банковской картой";
  return layout("Оплата", "<p>Тариф «" + htmlEscape(tariffTitle) + "», " + std::to_string(priceRub) + " ₽, оплата " +
                              methodText + ".</p>" + R"(<form method="post" action="/pay/)" + htmlEscape(paymentId) +
                              R"(/confirm"><button type="submit" id="pay">Оплатить</button></form>)");
}

std::string messagePage(std::string_view title, std::string_view text) {
  return layout(title, "<p>" + htmlEscape(text) + "</p>");
}

}  // namespace mirtal::devservice
