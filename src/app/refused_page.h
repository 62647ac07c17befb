#pragma once

#include <string_view>

namespace mirtal {

// What a browser shows when it opens the page without the right to: an address whose one-time
// code is spent or was never ours, or the page without the session cookie. It tells the user
// how to get a new address. Self-contained: no script, nothing loaded from anywhere.
inline constexpr std::string_view kRefusedPage = R"(<!doctype html>
<html lang="ru">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Миртал VPN — адрес недействителен</title>
<style>
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;
background:#0b1410;color:#e6efe9;font:16px/1.5 system-ui,-apple-system,"Segoe UI",sans-serif}
main{max-width:34em;padding:2em}
h1{font-size:1.4em;margin:0 0 .6em}
p{margin:0 0 .8em;color:#b8c7be}
</style>
</head>
<body>
<main>
<h1>Этот адрес уже использован или недействителен</h1>
<p>Страница Миртал VPN открывается по одноразовому адресу: он действует один раз и только для программы, которая его выдала.</p>
<p>Чтобы получить новый адрес, запустите Миртал VPN ещё раз. Программа откроет своё окно, а если она работает без окна, напечатает новый адрес — откройте его в браузере на этом компьютере.</p>
</main>
</body>
</html>
)";

}  // namespace mirtal
