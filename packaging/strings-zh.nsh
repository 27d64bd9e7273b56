; The installer's and uninstaller's own texts (Simplified Chinese). UTF-8 with a BOM.
LangString VantorRunning ${LANG_SIMPCHINESE} "Vantor 正在运行（$INSTDIR\Vantor.exe）。$\r$\n$\r$\n请先退出 Vantor（退出前建议先点击“恢复原有分流”），再点击“重试”。$\r$\n点击“取消”将不做任何更改。"
LangString VantorApplied ${LANG_SIMPCHINESE} "恢复记录显示仍有接入未恢复（Clash 透明模式或 Claude 专用模式）。$\r$\n$\r$\n建议先取消卸载，打开 Vantor 并点击“恢复原有分流”，成功后再卸载。$\r$\n卸载不会删除 %APPDATA%\VantorStudio 中的恢复记录，重新安装后仍可恢复。$\r$\n$\r$\n仍要卸载吗？"
LangString VantorAppliedLog ${LANG_SIMPCHINESE} "仍有接入未恢复；恢复记录保留在 $APPDATA\VantorStudio。"
LangString VantorKeptData ${LANG_SIMPCHINESE} "用户数据和恢复记录保留在 $APPDATA\VantorStudio。"
LangString VantorDesktopShortcut ${LANG_SIMPCHINESE} "桌面快捷方式"
LangString VantorProgram ${LANG_SIMPCHINESE} "Vantor 程序"
LangString VantorAutostartRemoved ${LANG_SIMPCHINESE} "已移除开机启动项（HKCU\Software\Microsoft\Windows\CurrentVersion\Run 中的 Vantor）。"
