/*
 * Holds the tray's own eight-column text table and two ways of naming a link state.
 * tray_state_word indexes the table's first rows by the state's numeric value. state_word instead
 * goes through the page's translation table under a "state." key. Columns follow Lang's numeric
 * order, so a text is picked with the Lang cast to an index.
 */
#include "tray/src/core/app/tray_texts.hpp"

namespace zodazador::app {

// A row's position is its meaning: inserting a row shifts every kTray constant after it and, among
// rows 0 to 4, which state word each state gets.
const std::array<std::array<std::string_view, 8>, kTrayTextCount> TRAY_TEXTS{{
    {"connected", "verbunden", "conectado", "conectado", "ligado", "подключено", "підключено",
     "დაკავშირებულია"},
    {"connecting", "verbindet", "conectando", "conectando", "a ligar", "подключение", "підключення",
     "დაკავშირება..."},
    {"offline", "offline", "sin conexión", "offline", "offline", "не в сети", "не в мережі",
     "გათიშულია"},
    {"not linked", "nicht registriert", "no registrado", "não registrado", "não registado",
     "не зарегистрировано", "не зареєстровано", "რეგისტრირებული არ არის"},
    {"revoked", "widerrufen", "revocado", "revogado", "revogado", "отозвано", "відкликано",
     "გაუქმებულია"},
    {"Status: {0}", "Status: {0}", "Estado: {0}", "Status: {0}", "Estado: {0}", "Состояние: {0}",
     "Стан: {0}", "სტატუსი: {0}"},
    {"Connected now: {0}", "Jetzt verbunden: {0}", "Conectados ahora: {0}", "Conectados agora: {0}",
     "Ligados agora: {0}", "Подключено сейчас: {0}", "Підключено зараз: {0}",
     "დაკავშირებულია ახლა: {0}"},
    {"—", "—", "—", "—", "—", "—", "—", "—"},
    {"Open DIVIDid portal", "DIVIDid-Portal öffnen", "Abrir el portal DIVIDid",
     "Abrir o portal DIVIDid", "Abrir o portal DIVIDid", "Открыть портал DIVIDid",
     "Відкрити портал DIVIDid", "DIVIDid პორტალის გახსნა"},
    {"Open log folder", "Protokollordner öffnen", "Abrir la carpeta de registros",
     "Abrir a pasta de logs", "Abrir a pasta de registos", "Открыть папку журналов",
     "Відкрити теку журналів", "ლოგების საქაღალდის გახსნა"},
    {"Quit tray", "Tray beenden", "Salir de la bandeja", "Sair da bandeja", "Sair da bandeja",
     "Выйти из трея", "Вийти з трею", "გასვლა"},
    {"{0} connected to {1}", "{0} hat sich mit {1} verbunden", "{0} se conectó a {1}",
     "{0} conectou-se a {1}", "{0} ligou-se a {1}", "{0} подключился к {1}",
     "{0} підключився до {1}", "{0} → {1}: დაკავშირებულია"},
    {"{0} disconnected from {1}", "{0} hat die Verbindung zu {1} getrennt",
     "{0} se desconectó de {1}", "{0} desconectou-se de {1}", "{0} desligou-se de {1}",
     "{0} отключился от {1}", "{0} відключився від {1}", "{0} → {1}: გათიშულია"},
}};

std::string_view tray_text(Lang lang, size_t row) {
  // at() checks the row and throws std::out_of_range past kTrayTextCount; the column is indexed
  // unchecked, so lang must be one of the eight enumerators.
  return TRAY_TEXTS.at(row)[static_cast<size_t>(lang)];
}

std::string_view tray_state_word(Lang lang, files::LinkState state) {
  // The state's numeric value is the row, so LinkState's values must run 0 to 4 in the order of
  // the table's first five rows.
  return tray_text(lang, static_cast<size_t>(state));
}

std::string state_word(Lang lang, files::LinkState state) {
  // The key is "state." plus the state's file text; when the page table lacks it, translate
  // returns that key, and the window shows it as is.
  return translate(lang, "state." + std::string(files::link_state_text(state)));
}

}  // namespace zodazador::app
