/* Resource ids of the progress window's artwork, shared by the code and the
   resource script (plain defines, so that the resource compiler reads them
   too). */
#ifndef SFX_UI_RESOURCE_IDS_H
#define SFX_UI_RESOURCE_IDS_H

#define SFX_ICON_ID 1
#define SFX_PROGRESS_CLIP_ID 129

#endif
