/*
 * Picks the tray menu's labels for a language from one table, built on the first call and shared
 * by every later one. Lookups hand back references into that static table, so a caller may keep
 * the result after the call. The match grows looser step by step and ends at English, so the "en"
 * row has to stay.
 */
#include "tray/tray_i18n.hpp"

namespace sorvi::tray {

// Each row fills TrayStrings by position: cancel, check_updates, copy_last_transcript, quit,
// settings, unload_model. Every field is a string, so a swapped pair still compiles and shows
// under the wrong item.
const std::map<std::string, TrayStrings>& tray_translations() {
    // Arabic labels keep their dots first, as they are written right to left.
    static const std::map<std::string, TrayStrings> translations = {
        {"ar", {"إلغاء", "...التحقق من وجود تحديثات", "نسخ آخر نص تم تفريغه", "إنهاء", "...الإعدادات", "تفريغ النموذج"}},
        {"cs", {"Zrušit", "Zkontrolovat aktualizace...", "Zkopírovat poslední přepis", "Ukončit", "Nastavení...",
                "Uvolnit model"}},
        {"de", {"Abbrechen", "Nach Updates suchen...", "Letzte Transkription kopieren", "Beenden", "Einstellungen...",
                "Modell entladen"}},
        {"en", {"Cancel", "Check for Updates...", "Copy Last Transcript", "Quit", "Settings...", "Unload Model"}},
        {"es", {"Cancelar", "Buscar actualizaciones...", "Copiar la última transcripción", "Salir",
                "Configuración...", "Descargar modelo"}},
        {"fr", {"Annuler", "Rechercher des mises à jour...", "Copier la dernière transcription", "Quitter",
                "Paramètres...", "Décharger le modèle"}},
        {"it", {"Annulla", "Verifica aggiornamenti...", "Copia l'ultima trascrizione", "Esci", "Impostazioni...",
                "Scarica modello"}},
        {"ja", {"キャンセル", "アップデートを確認...", "最新の文字起こしをコピー", "終了", "設定...", "モデルをアンロード"}},
        {"ko", {"취소", "업데이트 확인...", "마지막 녹음 내용 복사", "종료", "설정...", "모델 언로드"}},
        {"pl", {"Anuluj", "Sprawdź aktualizacje...", "Kopiuj ostatnią transkrypcję", "Zamknij", "Ustawienia...",
                "Zwolnij model"}},
        {"pt", {"Cancelar", "Verificar Atualizações...", "Copiar última transcrição", "Sair", "Configurações...",
                "Descarregar modelo"}},
        {"ru", {"Отмена", "Проверить обновления...", "Скопировать последнюю транскрипцию", "Выход", "Настройки...",
                "Выгрузить модель"}},
        {"tr", {"İptal", "Güncellemeleri Kontrol Et...", "Son transkripti kopyala", "Çıkış", "Ayarlar...",
                "Modeli boşalt"}},
        {"uk", {"Скасувати", "Перевірити оновлення...", "Скопіювати останню транскрипцію", "Вийти",
                "Налаштування...", "Вивантажити модель"}},
        {"vi", {"Hủy", "Kiểm tra cập nhật...", "Sao chép bản chép lời mới nhất", "Thoát", "Cài đặt...",
                "Dỡ mô hình"}},
        {"zh", {"取消", "检查更新...", "复制最新转录", "退出", "设置...", "卸载模型"}},
        {"zh-TW", {"取消", "檢查更新...", "複製最新轉錄", "結束", "設定...", "卸載模型"}},
    };
    return translations;
}

// The argument may be a temporary: the result refers to the table, not to `language`.
const TrayStrings& tray_strings_for(const std::string& language) {
    const auto& all = tray_translations();
    if (auto it = all.find(language); it != all.end()) return it->second;
    // "pt_BR" is cut to "pt" and "zh-HK" to "zh", while "zh-TW" has matched whole above. "zh_TW"
    // has no row of its own and becomes "zh".
    const auto cut = language.find_first_of("-_");
    if (cut != std::string::npos)
        if (auto it = all.find(language.substr(0, cut)); it != all.end()) return it->second;
    // at() throws if the row is missing; operator[] would not compile on a const map.
    return all.at("en");
}

}  // namespace sorvi::tray
