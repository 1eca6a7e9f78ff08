/* Resource ids of the stub's own module, shared by the code and the
   resource script (plain defines, so that the resource compiler reads them
   too). */
#ifndef SFX_COMMON_RESOURCE_IDS_H
#define SFX_COMMON_RESOURCE_IDS_H

#define SFX_ICON_ID 1            /* ICON: the program icon */
#define SFX_PROGRESS_CLIP_ID 129 /* AVI: the progress window's clip */
#define SFX_SETUPGUI_ID 2000     /* FILE: written as SetupGUI.dll */
#define SFX_OFFERTOOL_ID 2001    /* FILE: written as kvxOfferTool.exe */

#endif
